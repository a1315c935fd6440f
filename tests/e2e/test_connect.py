"""Start-up against a server: success, every failure the client reports,
and the password kept out of every byte of output."""

import json
import re
import threading
import time

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.ports import free_port
from dbstress_testing.processes import DBCONF, PANIC_TAIL
from dbstress_testing.procfs import established_connections
from dbstress_testing.scripted_server import answer_updates
from dbstress_testing.waiting import wait_until

SECRET = "Zebra-Quokka-7731"


def assert_connect_fail(run, layer, error_rx):
    """dbConf line, the client layer's line, Init's line with the same
    error, then the termination."""
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert PANIC_TAIL.search(run.stderr), run.stderr
    lines = run.lines
    assert len(lines) == 3, lines
    assert DBCONF.match(lines[0]), lines[0]
    prefix = f"[MongoDB] {layer}: "
    assert lines[1].startswith(prefix), lines[1]
    err = lines[1][len(prefix) :]
    assert re.search(error_rx, err), (error_rx, err)
    assert lines[2] == "[DBInit] MongoDB connect fail: " + err
    return err


def wait_success(proc, url_shown):
    proc.wait_for(r"\[DBInit\] MongoDB init success: ", timeout=30)
    lines = [l[20:] for l in proc.stderr.splitlines()]
    assert DBCONF.match(lines[0]), lines
    assert lines[1] == "[DBInit] MongoDB init success: " + url_shown, lines
    time.sleep(0.5)
    assert proc.alive()
    assert proc.stdout == ""


def test_success_without_auth(dbstress, ferretdb):
    url = ferretdb.uri()
    dbstress.write_config(mongo_config(url, server_selection_timeout=5000))
    wait_success(dbstress.start(), url)


@pytest.mark.parametrize("mechanism", ["SCRAM-SHA-256", "SCRAM-SHA-1", ""])
def test_success_with_file_credential(dbstress, ferretdb_auth, mechanism):
    url = ferretdb_auth.uri()
    dbstress.write_config(
        mongo_config(
            url,
            use_auth=True,
            auth_mechanism=mechanism,
            user_name=ferretdb_auth.user,
            password=ferretdb_auth.password,
            server_selection_timeout=5000,
        )
    )
    wait_success(dbstress.start(), url)


def test_url_credential_used_and_masked(dbstress, ferretdb_auth):
    pw = ferretdb_auth.password
    url = ferretdb_auth.uri(ferretdb_auth.user, pw, "authSource=admin")
    dbstress.write_config(
        mongo_config(url, use_auth=False, user_name="nobody", password="wrong", server_selection_timeout=5000)
    )
    proc = dbstress.start()
    proc.wait_for(r"\[DBInit\] MongoDB init success: ", timeout=30)
    success = [l for l in proc.stderr.splitlines() if "init success" in l][0]
    assert pw not in proc.stderr
    assert f"mongodb://{ferretdb_auth.user}:" in success
    assert f"@127.0.0.1:{ferretdb_auth.port}/?authSource=admin" in success


def test_file_credential_replaces_url_credential(dbstress, ferretdb_auth):
    url = ferretdb_auth.uri("intruder", "not-the-password", "authMechanism=SCRAM-SHA-1")
    dbstress.write_config(
        mongo_config(
            url,
            use_auth=True,
            auth_mechanism="SCRAM-SHA-256",
            user_name=ferretdb_auth.user,
            password=ferretdb_auth.password,
            server_selection_timeout=5000,
        )
    )
    proc = dbstress.start()
    proc.wait_for(r"\[DBInit\] MongoDB init success: ", timeout=30)
    assert "not-the-password" not in proc.stderr


def test_success_over_tls(dbstress, ferretdb_tls, tls_dir):
    url = f"mongodb://127.0.0.1:{ferretdb_tls.tls_port}/?tls=true&tlsCAFile={tls_dir}/server.pem"
    dbstress.write_config(mongo_config(url, server_selection_timeout=5000))
    wait_success(dbstress.start(), url)


@pytest.mark.parametrize(
    "case, fields, layer, error",
    [
        (
            "wrong password",
            dict(use_auth=True, auth_mechanism="SCRAM-SHA-256", user_name="stress_user", password=SECRET),
            "ping db fail",
            r"(?i)auth",
        ),
        (
            "unknown mechanism",
            dict(use_auth=True, auth_mechanism="scram-sha-256", user_name="stress_user", password=SECRET),
            "connect fail",
            r"^unknown authenticator: scram-sha-256$",
        ),
        (
            "gssapi",
            dict(use_auth=True, auth_mechanism="GSSAPI", user_name="stress_user", password=SECRET),
            "connect fail",
            r"GSSAPI.*not enabled",
        ),
        (
            "aws with empty source",
            dict(use_auth=True, auth_mechanism="MONGODB-AWS", user_name="AKID", password=SECRET),
            "connect fail",
            r"^MONGODB-AWS source must be empty or \$external$",
        ),
    ],
)
def test_credential_failures(dbstress, ferretdb_auth, case, fields, layer, error):
    dbstress.write_config(mongo_config(ferretdb_auth.uri(), server_selection_timeout=5000, **fields))
    run = dbstress.run(timeout=60)
    assert_connect_fail(run, layer, error)
    assert SECRET not in run.stderr + run.stdout


@pytest.mark.parametrize(
    "url, error, fields",
    [
        ("http://127.0.0.1:27017/", r"^error parsing uri", {}),
        (
            f"mongodb://u:{SECRET}@127.0.0.1:1,127.0.0.1:2/?directConnection=true",
            r"a direct connection cannot be made if multiple hosts are specified",
            {},
        ),
        (f"mongodb://u:{SECRET}@127.0.0.1:27017/?connectTimeoutMS=abc&&&", r"^error (parsing|validating) uri", {}),
        # The url's failure comes first, whatever else the file gets wrong.
        ("http://127.0.0.1:1/", r"^error parsing uri", {"heart_beat_interval": None}),
        (
            f"http://u:{SECRET}@127.0.0.1:1/",
            r"^error parsing uri",
            {"connect_timeout": -2, "use_auth": True, "password": SECRET},
        ),
        (
            "mongodb://127.0.0.1:1,127.0.0.1:2/?directConnection=true",
            r"a direct connection cannot be made if multiple hosts are specified",
            {"max_pool_size": 2**63},
        ),
    ],
)
def test_bad_url(dbstress, url, error, fields):
    text = json.loads(mongo_config(url, **fields))
    # None: the key is left out of the file.
    text["mongo_db_cfg"] = {k: v for k, v in text["mongo_db_cfg"].items() if v is not None}
    dbstress.write_config(json.dumps(text))
    run = dbstress.run()
    assert_connect_fail(run, "connect fail", error)
    assert SECRET not in run.stderr


@pytest.mark.parametrize(
    "key, value",
    [
        ("heart_beat_interval", 0),
        ("heart_beat_interval", -5),
        ("connect_timeout", -2),
        ("socket_timeout", -100),
        ("connect_timeout", 9223372036855),
        ("max_pool_size", 9223372036854775808),
        ("min_pool_size", 18446744073709551615),
    ],
)
def test_unusable_setting_is_refused(dbstress, key, value):
    dbstress.write_config(mongo_config("mongodb://127.0.0.1:1/", **{key: value}))
    run = dbstress.run()
    err = assert_connect_fail(run, "connect fail", re.escape(key))
    assert str(value) in err


def test_unreachable_server_selection_timeout(dbstress):
    port = free_port()
    dbstress.write_config(
        mongo_config(f"mongodb://u:{SECRET}@127.0.0.1:{port}/", server_selection_timeout=2000, connect_timeout=1000)
    )
    run = dbstress.run(timeout=60)
    err = assert_connect_fail(
        run, "ping db fail", r"^server selection error: server selection timeout, current topology: \{ .* \}$"
    )
    assert f"127.0.0.1:{port}" in err
    assert 1.8 < run.elapsed < 10, run.elapsed
    assert SECRET not in run.stderr


def test_unreachable_default_selection_timeout(dbstress):
    port = free_port()
    dbstress.write_config(
        mongo_config(f"mongodb://127.0.0.1:{port}/", server_selection_timeout=-1, connect_timeout=1000)
    )
    run = dbstress.run(timeout=90)
    assert_connect_fail(run, "ping db fail", r"^server selection error: server selection timeout")
    assert 29 < run.elapsed < 45, run.elapsed


def test_min_pool_size_opens_connections(dbstress, ferretdb):
    dbstress.write_config(mongo_config(ferretdb.uri(), min_pool_size=10, server_selection_timeout=5000))
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    wait_until(lambda: established_connections(ferretdb.port, proc.proc.pid) >= 10, 15, every=0.2)
    n = established_connections(ferretdb.port, proc.proc.pid)
    # Ten pooled connections, plus the monitoring ones.
    assert n >= 10, n
    assert n <= 13, n


def test_min_pool_size_the_process_can_never_reach(dbstress, mockup):
    """10^12 connections to keep open: the upkeep opens what the open-files
    limit allows, says once that the rest cannot be, and writes go on."""
    stop = threading.Event()
    t = answer_updates(mockup, lambda req, _id: req.ok(n=1), stop)
    dbstress.write_config(
        mongo_config(f"mongodb://127.0.0.1:{mockup.port}/", min_pool_size=10**12, server_selection_timeout=5000)
    )
    try:
        run = dbstress.probe([1, 2], rounds=3, pause_ms=1000, open_files=256, timeout=60)
    finally:
        stop.set()
        t.join(5)
    assert run.returncode == 0, run.stderr[-3000:]
    reports = [l for l in run.lines if "min_pool_size" in l]
    assert len(reports) == 1, reports
    assert reports[0].startswith("[MongoClient] min_pool_size 1000000000000 "), reports[0]
    assert "update fail" not in run.stderr

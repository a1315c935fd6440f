"""The password never shows: every start-up failure, a success and a failed
write, with a distinctive password in the url and in the file."""

import threading

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.ports import free_port

SECRET = "Qx7-Hippo-Secret-9134"
# Parts of it that a careless mask might leave.
SECRET_PARTS = [SECRET, "Hippo-Secret", "Qx7-Hippo"]


def assert_no_secret(text):
    for part in SECRET_PARTS:
        assert part not in text, f"{part!r} in output:\n{text}"


def cases(ferret_port, mock_url):
    url_pw = f"mongodb://stress_user:{SECRET}@127.0.0.1:{ferret_port}/"
    file_cred = dict(use_auth=True, user_name="stress_user", password=SECRET)
    unreachable = f"mongodb://u:{SECRET}@127.0.0.1:{free_port()}/"
    return {
        "bad scheme": (f"mongo://u:{SECRET}@127.0.0.1/", {}),
        "bad option": (f"mongodb://u:{SECRET}@127.0.0.1:1/?authMechanism=BOGUS", {}),
        "direct with two hosts": (f"mongodb://u:{SECRET}@127.0.0.1:1,127.0.0.1:2/?directConnection=true", {}),
        "unknown mechanism": (url_pw, dict(file_cred, auth_mechanism="plain")),
        "gssapi": (url_pw, dict(file_cred, auth_mechanism="GSSAPI")),
        "aws source": (url_pw, dict(file_cred, auth_mechanism="MONGODB-AWS")),
        "saslprep refused": (url_pw, dict(file_cred, auth_mechanism="SCRAM-SHA-256", password=SECRET + "\u0007")),
        "saslprep refused, negotiated": (url_pw, dict(file_cred, auth_mechanism="", password="\ue000" + SECRET)),
        "wrong password in file": (
            f"mongodb://127.0.0.1:{ferret_port}/",
            dict(file_cred, auth_mechanism="SCRAM-SHA-256"),
        ),
        "wrong password in url": (url_pw, {}),
        "wrong password, SCRAM-SHA-1": (url_pw + "?authMechanism=SCRAM-SHA-1", {}),
        "unreachable": (unreachable, dict(server_selection_timeout=1000)),
        "refused heartbeat": (unreachable, dict(heart_beat_interval=0)),
        "pool size too large": (unreachable, dict(max_pool_size=2**63)),
    }


CASE_NAMES = list(cases(1, "x"))


@pytest.mark.parametrize("name", CASE_NAMES)
def test_startup_failure_never_shows_the_password(dbstress, ferretdb_auth, name):
    url, fields = cases(ferretdb_auth.port, None)[name]
    fields = dict(fields)
    fields.setdefault("server_selection_timeout", 5000)
    dbstress.write_config(mongo_config(url, **fields))
    run = dbstress.run(timeout=60)
    assert run.returncode == 2, run.stderr
    assert "[DBInit] MongoDB connect fail:" in run.stderr
    assert_no_secret(run.stdout + run.stderr)


def test_success_line_masks_the_password(dbstress, ferretdb_auth):
    auth = ferretdb_auth
    dbstress.write_config(mongo_config(f"mongodb://{auth.user}:{auth.password}@127.0.0.1:{auth.port}/"))
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    assert auth.password not in proc.stderr
    assert f"mongodb://{auth.user}:" in proc.stderr


@pytest.mark.parametrize("path", ["/db@x", "/?appname=a@b:c", "/db@x?appname=p@q"])
def test_success_line_changes_nothing_after_the_host_list(dbstress, mockup, path):
    url = f"mongodb://127.0.0.1:{mockup.port}{path}"
    dbstress.write_config(mongo_config(url, server_selection_timeout=3000))
    run = dbstress.probe([])
    assert run.returncode == 0, run.stderr
    assert f"[DBInit] MongoDB init success: {url}\n" in run.stderr


# Short passwords, which also occur in unrelated text: masked where they
# stand as a password, and nowhere else.
SHORT = ["1", "27"]


@pytest.mark.parametrize("password", SHORT)
def test_short_password_leaves_addresses_alone(dbstress, password):
    port = free_port()
    dbstress.write_config(
        mongo_config(f"mongodb://u:{password}@127.0.0.1:{port}/", server_selection_timeout=1000, connect_timeout=500)
    )
    run = dbstress.run(timeout=60)
    assert run.returncode == 2, run.stderr
    assert f"Addr: 127.0.0.1:{port}, " in run.stderr, run.stderr
    assert f":{password}@" not in run.stdout + run.stderr


@pytest.mark.parametrize("password", [SECRET] + SHORT)
def test_failed_write_quoting_the_password_is_masked(dbstress, mockup, password):
    url = mockup.uri.replace("mongodb://", f"mongodb://u:{password}@") + "/?authMechanism=PLAIN"

    # The scripted server takes any PLAIN login, then refuses the update with
    # a message that quotes the password, and an address.
    def loop():
        while True:
            try:
                req = mockup.receives(timeout=30)
            except Exception:
                return
            name = req.command_name
            if name == "saslStart":
                req.ok(conversationId=1, done=True, payload=b"")
            elif name == "update":
                req.command_err(code=2, errmsg=f"bad value {password} in update from 127.0.0.1:{mockup.port}")
                return
            else:
                req.ok()

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    dbstress.write_config(mongo_config(url, server_selection_timeout=3000))
    run = dbstress.probe([1])
    t.join(10)
    assert run.returncode == 1, run.stderr
    assert "[MongoDB] update fail:" in run.stderr
    assert f"bad value ****** in update from 127.0.0.1:{mockup.port}\n" in run.stderr, run.stderr
    assert f":{password}@" not in run.stdout + run.stderr
    assert_no_secret(run.stdout + run.stderr)

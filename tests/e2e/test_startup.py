"""Start-up failures before any network traffic, as a user sees them."""

import os
import re

import pytest

from dbstress_testing.paths import BINARY
from dbstress_testing.ports import free_port
from dbstress_testing.processes import DBCONF, as_nobody_if_root, assert_init_fail, log_bodies
from dbstress_testing.procfs import listening_ports


def test_no_config_file(dbstress):
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] read fail  \./db\.json , open \./db\.json: No such file or directory"])


def test_config_is_a_directory(dbstress):
    os.mkdir(dbstress.workdir / "db.json")
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] read fail  \./db\.json , read \./db\.json: Is a directory"])


def test_unreadable_config(dbstress):
    dbstress.write_config("{}")
    os.chmod(dbstress.workdir / "db.json", 0)
    os.chmod(dbstress.workdir, 0o755)  # the file's own mode is what refuses it
    # As root, who reads every file, it runs as nobody.
    with as_nobody_if_root(BINARY) as user:
        run = dbstress.run(**user)
    assert_init_fail(run, [r"\[LoadConfig\] read fail  \./db\.json , open \./db\.json: Permission denied"])


@pytest.mark.parametrize(
    "text, error",
    [
        ("", r".*(end|early).*"),
        ("   \n", r".*(end|early).*"),
        ('{"mongo_db_cfg": {"url": "x",}}', r".*'\}'.*"),
        ("\ufeff{}", r".*"),
        ("{} {}", r".*'\{'.*"),
        ('{"a": 1} // note', r".*'/'.*"),
    ],
)
def test_syntax_error(dbstress, text, error):
    dbstress.write_config(text)
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] parse fail  \./db\.json , " + error])


@pytest.mark.parametrize(
    "text, parts",
    [
        ('{"mongo_db_cfg": {"max_pool_size": -1}}', ["-1", "mongo_db_cfg.max_pool_size", "uint64"]),
        ('{"mongo_db_cfg": {"use_auth": "true"}}', ["string", "mongo_db_cfg.use_auth", "bool"]),
        ('{"mongo_db_cfg": {"connect_timeout": 1.5, "url": 3}}', ["1.5", "mongo_db_cfg.connect_timeout", "int64"]),
        ("[]", ["array"]),
    ],
)
def test_kind_mismatch(dbstress, text, parts):
    dbstress.write_config(text)
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] parse fail  \./db\.json , .+"])
    line = run.lines[0]
    for p in parts:
        assert p in line, (p, line)


@pytest.mark.parametrize(
    "text",
    [
        "{}",
        "null",
        '{"mongo_db_cfg": {}}',
        '{"mongo_db_cfg": {"url": ""}}',
        '{"other": [1, {"url": "mongodb://x"}], "mongo_db_cfg": {"URL": ""}}',
    ],
)
def test_url_missing(dbstress, text):
    dbstress.write_config(text)
    run = dbstress.run()
    assert_init_fail(run, [DBCONF.pattern, r"\[DBInit\] MongoDB url not found"])
    assert "<nil>" not in run.lines[0]


def test_settings_record_null(dbstress):
    dbstress.write_config('{"mongo_db_cfg": null}')
    run = dbstress.run()
    assert_init_fail(run, [r"dbConf: dbConf &\{<nil>\}", r"\[DBInit\] MongoDB url not found"])


def test_extra_arguments_change_nothing(dbstress):
    dbstress.write_config("{}")
    plain = dbstress.run()
    extra = dbstress.run("--help", "-c", "/etc/other.json")
    assert extra.returncode == plain.returncode == 2
    assert extra.stdout == plain.stdout == ""
    assert [re.sub(r"0x[0-9a-f]+", "ADDR", l) for l in extra.lines] == [
        re.sub(r"0x[0-9a-f]+", "ADDR", l) for l in plain.lines
    ]


def test_trace_names_the_entry(dbstress):
    run = dbstress.run()
    trace = run.stderr.split("panic: db init fail\n\n", 1)[1]
    assert "Orvell" in trace


def test_nested_past_the_limit(dbstress):
    depth = 10001
    dbstress.write_config('{"x": ' + "[" * depth + "]" * depth + "}")
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] parse fail  \./db\.json , .*(deep|depth|nest).*"])


def test_nested_to_the_limit_is_read(dbstress):
    depth = 9999  # inside the root object: 10000 in all
    dbstress.write_config('{"x": ' + "[" * depth + "]" * depth + "}")
    run = dbstress.run()
    assert_init_fail(run, [DBCONF.pattern, r"\[DBInit\] MongoDB url not found"])


def test_invalid_utf8_in_every_string_is_replaced(dbstress, ferretdb):
    bad = b"\xff\xc3(\xed\xa0\x80"
    url = f"mongodb://127.0.0.1:{ferretdb.port}/?appname=a".encode() + bad
    text = (
        b'{"'
        + bad
        + b'": "'
        + bad
        + b'", "mongo_db_cfg": {"data_base": "'
        + bad
        + b'", "url": "'
        + url
        + b'", "heart_beat_interval": -1, "server_selection_timeout": 5000,'
        b' "user_name": "\\ud800' + bad + b'", "auth_source": "' + bad + b'"}}'
    )
    dbstress.write_config(text)
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    # The url was decoded with U+FFFD in place of each bad byte ("(" is
    # good) and used as it stands.
    want = f"mongodb://127.0.0.1:{ferretdb.port}/?appname=a\ufffd\ufffd(\ufffd\ufffd\ufffd"
    assert f"[DBInit] MongoDB init success: {want}\n" in proc.stderr


def test_huge_unknown_value_decodes(dbstress):
    size = 300 * 1024 * 1024
    path = dbstress.workdir / "db.json"
    with open(path, "wb") as f:
        f.write(b'{"padding": "')
        chunk = b"x" * (1 << 20)
        for _ in range(size // len(chunk)):
            f.write(chunk)
        f.write(b'", "mongo_db_cfg": {"url": ""}}')
    run = dbstress.run(timeout=120)
    path.unlink()
    assert_init_fail(run, [DBCONF.pattern, r"\[DBInit\] MongoDB url not found"])


# ---- "metrics_cfg": the endpoint's key ----

METRICS_PANIC_TAIL = re.compile(r"panic: metrics init fail\n\n(.+\n)+\Z", re.S)


@pytest.mark.parametrize(
    "metrics",
    [
        None,  # absent
        "null",
        '{"listen_addr": "127.0.0.1:PORT"}',  # valid: Init fails first, nothing listens
        "{}",
        '{"LISTEN_ADDR": null}',
        '{"listen_addr": "127.0.0.1:PORT", "listen_address": [1, {"x": null}]}',
    ],
)
def test_metrics_key_accepted_init_fails_as_before(dbstress, metrics):
    port = free_port()
    text = (
        '{"mongo_db_cfg": {}'
        + ("" if metrics is None else ', "Metrics_Cfg": ' + metrics.replace("PORT", str(port)))
        + "}"
    )
    dbstress.write_config(text)
    run = dbstress.run()
    assert_init_fail(run, [DBCONF.pattern, r"\[DBInit\] MongoDB url not found"])
    assert "<nil>" not in run.lines[0]
    assert port not in listening_ports()


@pytest.mark.parametrize(
    "metrics, error",
    [
        ('"127.0.0.1:9464"', "cannot decode string into metrics_cfg of type object"),
        ("[]", "cannot decode array into metrics_cfg of type object"),
        ("true", "cannot decode boolean into metrics_cfg of type object"),
        ("9464", "cannot decode number 9464 into metrics_cfg of type object"),
        ('{"listen_addr": 9464}', "cannot decode number 9464 into metrics_cfg.listen_addr of type string"),
        ('{"listen_addr": false}', "cannot decode boolean into metrics_cfg.listen_addr of type string"),
        ('{"listen_addr": ["127.0.0.1:1"]}', "cannot decode array into metrics_cfg.listen_addr of type string"),
        ('{"Listen_Addr": {"host": "127.0.0.1"}}', "cannot decode object into metrics_cfg.listen_addr of type string"),
    ],
)
def test_metrics_kind_mismatch(dbstress, metrics, error):
    # The first mismatch in file order is the one reported.
    dbstress.write_config('{"metrics_cfg": ' + metrics + ', "mongo_db_cfg": {"url": 1}}')
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] parse fail  \./db\.json , " + re.escape(error)])


def occupied_port():
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


@pytest.mark.parametrize(
    "addr, reason",
    [
        ("127.0.0.1", "the address must be host:port"),
        ("127.0.0.1:", "the port must be a number from 0 to 65535"),
        ("127.0.0.1:65536", "the port must be a number from 0 to 65535"),
        ("127.0.0.1:+80", "the port must be a number from 0 to 65535"),
        ("127.0.0.1:http", "the port must be a number from 0 to 65535"),
        (
            "metrics.example:9464",
            "the host must be an IPv4 address, an IPv6 address in brackets, localhost, or empty for every interface",
        ),
        (
            "256.0.0.1:9464",
            "the host must be an IPv4 address, an IPv6 address in brackets, localhost, or empty for every interface",
        ),
        (
            "[::1:9464",
            "the host must be an IPv4 address, an IPv6 address in brackets, localhost, or empty for every interface",
        ),
        ("[127.0.0.1]:9464", "the host in brackets is not an IPv6 address"),
        ("", "the address must be host:port"),
        ("192.0.2.1:9464", "cannot listen: Cannot assign requested address"),
        ("OCCUPIED", "cannot listen: Address already in use"),
    ],
)
def test_metrics_address_refused(dbstress, mockup, addr, reason):
    import json

    busy = occupied_port() if addr == "OCCUPIED" else None
    if busy:
        addr = f"127.0.0.1:{busy.getsockname()[1]}"
    url = f"mongodb://127.0.0.1:{mockup.address[1]}/"
    dbstress.write_config(
        json.dumps(
            {
                "mongo_db_cfg": {"url": url, "data_base": "stress", "heart_beat_interval": -1},
                "metrics_cfg": {"listen_addr": addr},
            }
        )
    )
    run = dbstress.run(timeout=60)
    if busy:
        busy.close()
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert METRICS_PANIC_TAIL.search(run.stderr), run.stderr
    want = [
        DBCONF.pattern,
        re.escape(f"[DBInit] MongoDB init success: {url}"),
        re.escape(f'[Metrics] listen fail: metrics_cfg.listen_addr "{addr}": {reason}'),
    ]
    lines = [l for l in log_bodies(run.stderr.split("panic: ", 1)[0])]
    assert len(lines) == len(want), lines
    for got, pattern in zip(lines, want):
        assert re.fullmatch(pattern, got), (got, pattern)
    assert "[DBSet]" not in run.stderr


def seed_list(n, distinct=True):
    hosts = (f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}:27017" if distinct else "127.0.0.1:27017" for i in range(n))
    return "mongodb://" + ",".join(hosts) + "/"


NUL_REFUSED = (
    r"\[LoadConfig\] refused  \./db\.json , {} holds a NUL character \(\\u0000\), which no name, "
    r"path or credential can hold"
)
TOO_MANY_HOSTS = r"error parsing uri: the connection string lists {} hosts; at most 100 are taken \(.*\)"


def connect_fail(error):
    """The log lines of a client that refused to be created: Init's line
    repeats the client layer's."""
    return [DBCONF.pattern, r"\[MongoDB\] connect fail: " + error, r"\[DBInit\] MongoDB connect fail: " + error]


# Hostile names, paths and seed lists: each is refused at start-up, naming
# what is wrong, before anything is created, listened on or connected to.
@pytest.mark.parametrize(
    "section, key, value, want",
    [
        ("mongo_db_cfg", "data_base", "cfgnul\0evil", [NUL_REFUSED.format(r"mongo_db_cfg\.data_base")]),
        ("mongo_db_cfg", "auth_source", "admin\0x", [NUL_REFUSED.format(r"mongo_db_cfg\.auth_source")]),
        ("mongo_db_cfg", "auth_mechanism", "PLAIN\0", [NUL_REFUSED.format(r"mongo_db_cfg\.auth_mechanism")]),
        ("mongo_db_cfg", "user_name", "stress\0root", [NUL_REFUSED.format(r"mongo_db_cfg\.user_name")]),
        ("mongo_db_cfg", "password", "Secret-42\0", [NUL_REFUSED.format(r"mongo_db_cfg\.password")]),
        ("acks_cfg", "path", "x.acks\0junk", [NUL_REFUSED.format(r"acks_cfg\.path")]),
        ("metrics_cfg", "listen_addr", "127.0.0.1\0junk:PORT", [NUL_REFUSED.format(r"metrics_cfg\.listen_addr")]),
        ("mongo_db_cfg", "url", seed_list(101), connect_fail(TOO_MANY_HOSTS.format(101))),
        ("mongo_db_cfg", "url", seed_list(100000), connect_fail(TOO_MANY_HOSTS.format(100000))),
        ("mongo_db_cfg", "url", seed_list(100000, distinct=False), connect_fail(TOO_MANY_HOSTS.format(100000))),
    ],
    ids=[
        "data_base",
        "auth_source",
        "auth_mechanism",
        "user_name",
        "password",
        "acks-path",
        "listen_addr",
        "101-hosts",
        "100000-hosts",
        "100000-times-one-host",
    ],
)
def test_hostile_names_and_seed_lists_are_refused(dbstress, section, key, value, want):
    import json

    port = free_port()
    cfg = {
        "mongo_db_cfg": {
            "url": "mongodb://127.0.0.1:1/",
            "data_base": "stress",
            "heart_beat_interval": -1,
            "use_auth": True,
            "auth_mechanism": "SCRAM-SHA-256",
            "user_name": "stress",
            "password": "Secret-42",
        },
        "metrics_cfg": {"listen_addr": f"127.0.0.1:{port}"},
        "acks_cfg": {"path": "run.acks"},
    }
    cfg[section][key] = value.replace("PORT", str(port))
    dbstress.write_config(json.dumps(cfg))
    run = dbstress.run(timeout=30)
    assert_init_fail(run, want)
    assert "\0" not in run.stderr and "Secret-42" not in run.stderr
    assert sorted(p.name for p in dbstress.workdir.iterdir()) == ["db.json"]
    assert port not in listening_ports()

"""dbstress-verify on hostile input: records that are not regular files or
are far too large, and db.json files it cannot take. Each is refused with
one line and exit status 2, promptly (a hang ends the test at its timeout),
never with a traceback, and never showing the password. No server: every
case is refused before one is looked for."""

import json
import os
import socket
import struct
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[4]
VERIFY = ROOT / "tools" / "dbstress-verify"
SECRET = "Pw-Zq8#kX"


def record_bytes():
    """A record of 8000 slots, as the contract lays it out, for a url with a
    masked password (so that only --config can give the connection)."""
    data = bytearray(4096 + 8000 * 32)
    struct.pack_into("<16sIIIIqq", data, 0, b"dbstress-acks\0\0\0", 1, 4096, 8000, 32, 1797000000000, 1)
    data[48:54] = b"stress"
    url = b"mongodb://stress:******@127.0.0.1:1/"
    data[304:304 + len(url)] = url
    return bytes(data)


def verify(*args):
    run = subprocess.run([sys.executable, str(VERIFY), *map(str, args), "--timeout", "1"], capture_output=True,
                         text=True, timeout=30, stdin=subprocess.DEVNULL)
    return run.returncode, run.stdout, run.stderr


def assert_refused(rc, out, err, message):
    assert (rc, out) == (2, ""), (rc, out, err)
    assert err.startswith("dbstress-verify: cannot check: ") and err.count("\n") == 1, err
    assert message in err, err
    assert "Traceback" not in err and SECRET not in err


def fifo(d):
    os.mkfifo(d / "special")  # and no writer


def unix_socket(d):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "special"))
    return s  # kept open by the test


def sparse(d):
    with open(d / "special", "wb") as f:
        f.truncate(1 << 30)


@pytest.mark.parametrize("make, message", [
    (fifo, "special is a FIFO, not a regular file"),
    (lambda d: (d / "special").symlink_to("/dev/zero"), "special is a character device, not a regular file"),
    (lambda d: (d / "special").symlink_to("/dev/null"), "special is a character device, not a regular file"),
    (lambda d: (d / "special").mkdir(), "special is a directory, not a regular file"),
    (unix_socket, "special is a socket, not a regular file"),
    (sparse, f"special is {1 << 30} bytes, larger than any record (1048576 slots at most)"),
    (lambda d: None, "special: No such file or directory"),
], ids=["fifo", "dev-zero", "dev-null", "directory", "socket", "sparse-1-GiB", "missing"])
def test_a_record_that_is_not_a_plausible_file_is_refused(tmp_path, make, message):
    kept = make(tmp_path)
    try:
        rc, out, err = verify(tmp_path / "special", "--url", "mongodb://127.0.0.1:1/")
    finally:
        if kept:
            kept.close()
    assert_refused(rc, out, err, message)


def settings(**fields):
    cfg = {"url": "mongodb://127.0.0.1:1/", "data_base": "stress", "use_auth": True, "user_name": "stress",
           "password": SECRET, "auth_source": "admin", "auth_mechanism": "SCRAM-SHA-256"}
    cfg.update(fields)
    return json.dumps({"mongo_db_cfg": cfg})


@pytest.mark.parametrize("config, message", [
    (settings(password=12345), "mongo_db_cfg.password is a number, not a string"),
    (settings(password=True), "mongo_db_cfg.password is a boolean, not a string"),
    (settings(password=[SECRET]), "mongo_db_cfg.password is an array, not a string"),
    (settings(password={"value": SECRET}), "mongo_db_cfg.password is an object, not a string"),
    (settings(user_name=5), "mongo_db_cfg.user_name is a number, not a string"),
    (settings(auth_source=["admin"]), "mongo_db_cfg.auth_source is an array, not a string"),
    (settings(auth_mechanism={}), "mongo_db_cfg.auth_mechanism is an object, not a string"),
    (settings(url=27017), "mongo_db_cfg.url is a number, not a string"),
    (settings(use_auth="true"), "mongo_db_cfg.use_auth is a string, not a boolean"),
    (settings(use_auth=1), "mongo_db_cfg.use_auth is a number, not a boolean"),
    (settings(url=None), "no mongo_db_cfg.url"),
    ('{"mongo_db_cfg": ["mongodb://127.0.0.1:1/"]}', "mongo_db_cfg is not an object"),
    ('[{"mongo_db_cfg": {}}]', "the root is not an object"),
    ('{"mongo_db_cfg": {"url": "mongodb://127.0.0.1:1/",}}', "Expecting property name"),
    (b'{"mongo_db_cfg": {"password": "\xff"}}', "can't decode byte 0xff"),
    ('{"x": ' + "[" * 100000 + "]" * 100000 + "}", "nested too deep to read"),
    (fifo, "is a FIFO, not a regular file"),
    (lambda d: (d / "special").symlink_to("/dev/zero"), "is a character device, not a regular file"),
    (lambda d: (d / "special").mkdir(), "is a directory, not a regular file"),
], ids=["password-number", "password-true", "password-array", "password-object", "user-number", "source-array",
        "mechanism-object", "url-number", "use-auth-string", "use-auth-number", "url-null", "settings-array",
        "root-array", "syntax", "not-utf-8", "too-deep", "fifo", "dev-zero", "directory"])
def test_a_config_it_cannot_take_is_refused(tmp_path, config, message):
    (tmp_path / "run.acks").write_bytes(record_bytes())
    path = tmp_path / "special"
    if callable(config):
        config(tmp_path)
    else:
        path.write_bytes(config if isinstance(config, bytes) else config.encode())
    rc, out, err = verify(tmp_path / "run.acks", "--config", path)
    assert_refused(rc, out, err, message)
    assert "12345" not in err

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
    data[304 : 304 + len(url)] = url
    return bytes(data)


def verify(*args):
    run = subprocess.run(
        [sys.executable, str(VERIFY), *map(str, args), "--timeout", "1"],
        capture_output=True,
        text=True,
        timeout=30,
        stdin=subprocess.DEVNULL,
    )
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


@pytest.mark.parametrize(
    "make, message",
    [
        (fifo, "special is a FIFO, not a regular file"),
        (lambda d: (d / "special").symlink_to("/dev/zero"), "special is a character device, not a regular file"),
        (lambda d: (d / "special").symlink_to("/dev/null"), "special is a character device, not a regular file"),
        (lambda d: (d / "special").mkdir(), "special is a directory, not a regular file"),
        (unix_socket, "special is a socket, not a regular file"),
        (sparse, f"special is {1 << 30} bytes, larger than any record (1048576 slots at most)"),
        (lambda d: None, "special: No such file or directory"),
    ],
    ids=["fifo", "dev-zero", "dev-null", "directory", "socket", "sparse-1-GiB", "missing"],
)
def test_a_record_that_is_not_a_plausible_file_is_refused(tmp_path, make, message):
    kept = make(tmp_path)
    try:
        rc, out, err = verify(tmp_path / "special", "--url", "mongodb://127.0.0.1:1/")
    finally:
        if kept:
            kept.close()
    assert_refused(rc, out, err, message)


def settings(**fields):
    cfg = {
        "url": "mongodb://127.0.0.1:1/",
        "data_base": "stress",
        "use_auth": True,
        "user_name": "stress",
        "password": SECRET,
        "auth_source": "admin",
        "auth_mechanism": "SCRAM-SHA-256",
    }
    cfg.update(fields)
    return json.dumps({"mongo_db_cfg": cfg})


# The messages are dbstress's own: the verifier reads db.json as it does
# (dbstress_tools.dbconf), and never shows a string or the password.
@pytest.mark.parametrize(
    "config, message",
    [
        (settings(password=12345), "cannot decode number into mongo_db_cfg.password of type string"),
        (settings(password=True), "cannot decode boolean into mongo_db_cfg.password of type string"),
        (settings(password=[SECRET]), "cannot decode array into mongo_db_cfg.password of type string"),
        (settings(password={"value": SECRET}), "cannot decode object into mongo_db_cfg.password of type string"),
        (settings(user_name=5), "cannot decode number 5 into mongo_db_cfg.user_name of type string"),
        (settings(auth_source=["admin"]), "cannot decode array into mongo_db_cfg.auth_source of type string"),
        (settings(auth_mechanism={}), "cannot decode object into mongo_db_cfg.auth_mechanism of type string"),
        (settings(url=27017), "cannot decode number 27017 into mongo_db_cfg.url of type string"),
        (settings(use_auth="true"), "cannot decode string into mongo_db_cfg.use_auth of type bool"),
        (settings(use_auth=1), "cannot decode number 1 into mongo_db_cfg.use_auth of type bool"),
        (settings(url=None), "no mongo_db_cfg.url"),
        (settings(password="a\0b"), "mongo_db_cfg.password holds a NUL character"),
        ('{"mongo_db_cfg": ["mongodb://127.0.0.1:1/"]}', "cannot decode array into mongo_db_cfg of type object"),
        ('[{"mongo_db_cfg": {}}]', "cannot decode array into the configuration root of type object"),
        (
            '{"mongo_db_cfg": {"url": "mongodb://127.0.0.1:1/",}}',
            "invalid character '}' at line 1, column 51: expected an object key string",
        ),
        (b'{"mongo_db_cfg": \xff}', "invalid byte 0xFF at line 1, column 18: expected the beginning of a value"),
        ('{"x": ' + "[" * 100000 + "]" * 100000 + "}", "nesting too deep at line 1, column 10006"),
        (fifo, "is a FIFO, not a regular file"),
        (lambda d: (d / "special").symlink_to("/dev/zero"), "is a character device, not a regular file"),
        (lambda d: (d / "special").mkdir(), "is a directory, not a regular file"),
    ],
    ids=[
        "password-number",
        "password-true",
        "password-array",
        "password-object",
        "user-number",
        "source-array",
        "mechanism-object",
        "url-number",
        "use-auth-string",
        "use-auth-number",
        "url-null",
        "password-nul",
        "settings-array",
        "root-array",
        "syntax",
        "not-utf-8",
        "too-deep",
        "fifo",
        "dev-zero",
        "directory",
    ],
)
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

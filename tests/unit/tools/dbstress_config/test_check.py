"""dbstress-config check, as a user runs it, on a table of db.json files:
the findings it names (with the nearest known key for a misspelt one), the
files dbstress would refuse, the settings it shows, and that the password is
never shown. No server: the command connects to nothing."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[4]
CONFIG = ROOT / "tools" / "dbstress-config"
SECRET = "Pw-Zq8#kX"


def db_json(mongo=None, metrics='{"listen_addr": "127.0.0.1:9100"}', acks='{"path": "run.acks"}'):
    """A db.json of one member a line; `mongo` the lines of mongo_db_cfg
    after the url (line 3)."""
    lines = ['"url": "mongodb://stress:' + SECRET + '@127.0.0.1:27017/"']
    lines += (
        mongo if mongo is not None else ['"data_base": "stress"', '"heart_beat_interval": -1', '"max_pool_size": 100']
    )
    text = '{\n  "mongo_db_cfg": {\n    ' + ",\n    ".join(lines) + "\n  }"
    for key, value in (("metrics_cfg", metrics), ("acks_cfg", acks)):
        if value is not None:
            text += f',\n  "{key}": {value}'
    return text + "\n}\n"


def check(tmp_path, text, *args):
    path = tmp_path / "db.json"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    run = subprocess.run(
        [sys.executable, str(CONFIG), "check", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=30,
        stdin=subprocess.DEVNULL,
    )
    assert SECRET not in run.stdout + run.stderr and "Traceback" not in run.stderr, run
    return run.returncode, run.stdout, run.stderr


BASE = ['"data_base": "stress"', '"heart_beat_interval": -1']


@pytest.mark.parametrize(
    "text, args, findings",
    [
        (
            db_json(BASE + ['"max_pool_sise": 100']),
            [],
            [
                "line 6, column 5: mongo_db_cfg.max_pool_sise is not a key dbstress knows, and is skipped: the nearest "
                "known key is mongo_db_cfg.max_pool_size"
            ],
        ),
        (
            db_json(metrics=None).replace("\n}", ',\n  "metric_cfg": {"listen_addr": "127.0.0.1:9100"}\n}'),
            ["--watch"],
            [
                "line 9, column 3: metric_cfg is not a key dbstress knows, and is skipped: the nearest known key is "
                "metrics_cfg",
                "no metrics_cfg: dbstress serves no metrics endpoint, and dbstress-watch has nothing to read",
            ],
        ),
        (
            db_json(['"database": "typo"', '"heart_beat_interval": -1', '"max_pool_size": 100']),
            [],
            [
                "line 4, column 5: mongo_db_cfg.database is not a key dbstress knows, and is skipped: the nearest "
                "known key is mongo_db_cfg.data_base",
                'mongo_db_cfg.data_base is empty: start-up passes, and every write then fails with "the database name '
                'is empty"',
            ],
        ),
        (
            db_json(['"data_base": ""', '"heart_beat_interval": -1', '"max_pool_size": 100']),
            [],
            [
                'mongo_db_cfg.data_base is empty: start-up passes, and every write then fails with "the database name '
                'is empty"'
            ],
        ),
        (
            db_json(BASE + ['"URL": "mongodb://127.0.0.1:27018/"']),
            [],
            ["line 6, column 5: mongo_db_cfg.url is given again (first at line 3, column 5): the last one wins"],
        ),
        (
            db_json(metrics=None),
            ["--watch"],
            ["no metrics_cfg: dbstress serves no metrics endpoint, and dbstress-watch has nothing to read"],
        ),
        (
            db_json(metrics='{"listen_addr": ""}'),
            ["--watch"],
            ["metrics_cfg.listen_addr is empty: dbstress-watch has no endpoint to read"],
        ),
        (
            db_json(BASE + ['"use_auth": true', '"user_name": "stress"']),
            [],
            ["mongo_db_cfg.use_auth is true with no password: the server refuses the credential at start-up"],
        ),
        (
            db_json(BASE + ['"use_auth": true']),
            [],
            [
                "mongo_db_cfg.use_auth is true with no user_name and password: the server refuses the credential at "
                "start-up"
            ],
        ),
        (
            db_json(BASE + ['"user_name": "stress"', f'"password": "{SECRET}"']),
            [],
            ["mongo_db_cfg.use_auth is not true: user_name and password are not sent"],
        ),
        (db_json(BASE + ['"use_auth": true', '"user_name": "stress"', f'"password": "{SECRET}"']), [], []),
        (db_json(metrics=None), [], []),
        (
            db_json(
                BASE + ['"\\u0075\\u017fe_auth": true', '"user_name": "stress"', f'"pa\u017f\u017fword": "{SECRET}"']
            ),
            [],
            [],
        ),
    ],
    ids=[
        "max-pool-sise",
        "metric-cfg",
        "database",
        "empty-data-base",
        "given-twice",
        "watch-without-metrics",
        "watch-empty-listen-addr",
        "auth-without-password",
        "auth-without-credentials",
        "credentials-not-sent",
        "auth-complete",
        "no-watch-planned",
        "folded-keys",
    ],
)
def test_findings(tmp_path, text, args, findings):
    rc, out, err = check(tmp_path, text, *args)
    assert (rc, err) == (1 if findings else 0, ""), (rc, out, err)
    assert [l.removeprefix("finding: ") for l in out.splitlines() if l.startswith("finding: ")] == findings
    assert out.endswith(
        f"result: {len(findings)} finding{'s' if len(findings) > 1 else ''}\n"
        if findings
        else "result: nothing found\n"
    ), out


@pytest.mark.parametrize(
    "text, message",
    [
        (
            db_json(['"data_base": "stress"']),
            "heart_beat_interval 0: not a usable interval; it must be positive, or -1 for the url's value",
        ),
        (
            db_json(BASE + ['"heart_beat_intervall": 500']).replace('"heart_beat_interval": -1,', ""),
            "heart_beat_interval 0: not a usable interval; it must be positive, or -1 for the url's value",
        ),
        (db_json(BASE + ['"password": 12345']), "cannot decode number into mongo_db_cfg.password of type string"),
        (
            db_json(BASE + ['"max_pool_size": "100"']),
            "cannot decode string into mongo_db_cfg.max_pool_size of type uint64",
        ),
        (
            db_json(BASE + ['"connect_timeout": -5']),
            "connect_timeout -5: a negative timeout would make every connection "
            "fail at once; use 0 for no limit or -1 for the url's value",
        ),
        (
            db_json(BASE).replace("mongodb://", "http://"),
            "error parsing uri: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'",
        ),
        ('{"mongo_db_cfg": null}', "MongoDB url not found"),
        (
            '{"mongo_db_cfg": {"url": "mongodb://h/",}}',
            "invalid character '}' at line 1, column 41: expected an object key string",
        ),
        (db_json(BASE + ['"auth_source": "a\\u0000"']), "mongo_db_cfg.auth_source holds a NUL character"),
    ],
    ids=[
        "heartbeat-absent",
        "heartbeat-misspelt",
        "password-number",
        "pool-size-string",
        "negative-timeout",
        "wrong-scheme",
        "no-url",
        "syntax",
        "nul",
    ],
)
def test_a_file_dbstress_would_refuse(tmp_path, text, message):
    rc, out, err = check(tmp_path, text)
    assert rc == 2, (rc, out, err)
    assert err.startswith("dbstress-config: db.json: dbstress would refuse it: ") and err.count("\n") == 1, err
    assert message in err and "12345" not in err


def test_a_misspelt_key_behind_a_refusal_is_named(tmp_path):
    rc, out, err = check(tmp_path, db_json(BASE[:1] + ['"heart_beat_intervall": 500']))
    assert rc == 2 and "the nearest known key is mongo_db_cfg.heart_beat_interval" in out, (out, err)


def test_the_settings_are_shown_as_dbstress_holds_them(tmp_path):
    text = db_json(
        BASE
        + [
            '"use_auth": true',
            '"user_name": "stress"',
            f'"password": "{SECRET}"',
            '"max_pool_size": 10',
            '"MAX_POOL_SIZE": 50',
            '"min_pool_size": null',
        ]
    )
    rc, out, err = check(tmp_path, text, "--json")
    assert rc == 1, (out, err)  # max_pool_size is given twice
    report = json.loads(out)
    assert report["refused"] is None and report["file"] == "db.json"
    assert report["settings"] == {
        "mongo_db_cfg.url": '"mongodb://stress:******@127.0.0.1:27017/"',
        "mongo_db_cfg.data_base": '"stress"',
        "mongo_db_cfg.use_auth": "true",
        "mongo_db_cfg.auth_source": '""',
        "mongo_db_cfg.auth_mechanism": '""',
        "mongo_db_cfg.user_name": '"stress"',
        "mongo_db_cfg.password": '"******"',
        "mongo_db_cfg.connect_timeout": "0",
        "mongo_db_cfg.socket_timeout": "0",
        "mongo_db_cfg.server_selection_timeout": "0",
        "mongo_db_cfg.heart_beat_interval": "-1",
        "mongo_db_cfg.min_pool_size": "0",
        "mongo_db_cfg.max_pool_size": "50",
        "metrics_cfg.listen_addr": '"127.0.0.1:9100"',
        "acks_cfg.path": '"run.acks"',
    }
    rc, text_out, _ = check(tmp_path, text)
    assert "  mongo_db_cfg.max_pool_size             50\n" in text_out, text_out


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: None, "cannot read missing: No such file or directory"),
        (lambda d: (d / "missing").mkdir(), "cannot read missing: not a regular file"),
        (lambda d: (d / "missing").symlink_to("/dev/zero"), "cannot read missing: not a regular file"),
    ],
    ids=["missing", "directory", "dev-zero"],
)
def test_a_file_it_cannot_read(tmp_path, make, message):
    make(tmp_path)
    run = subprocess.run(
        [sys.executable, str(CONFIG), "check", "missing"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=30,
        stdin=subprocess.DEVNULL,
    )
    assert (run.returncode, run.stdout, run.stderr) == (2, "", f"dbstress-config: {message}\n")

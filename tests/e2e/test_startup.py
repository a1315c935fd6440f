"""Start-up failures before any network traffic, as a user sees them."""

import os
import re

import pytest

from conftest import log_bodies

PANIC_TAIL = re.compile(r"panic: db init fail\n\n(.+\n)+\Z", re.S)
DBCONF = re.compile(r"^dbConf: dbConf &\{(0x[0-9a-f]+|<nil>)\}$")


def assert_init_fail(run, want_lines):
    """Exit status 2, empty stdout, the log lines (patterns) in order, then
    the termination message and a trace."""
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert PANIC_TAIL.search(run.stderr), run.stderr
    lines = run.lines
    assert len(lines) == len(want_lines), lines
    for got, want in zip(lines, want_lines):
        assert re.fullmatch(want, got), (got, want)


def test_no_config_file(dbstress):
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] read fail  \./db\.json , open \./db\.json: No such file or directory"])


def test_config_is_a_directory(dbstress):
    os.mkdir(dbstress.workdir / "db.json")
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] read fail  \./db\.json , read \./db\.json: Is a directory"])


def test_unreadable_config(dbstress):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    dbstress.write_config("{}")
    os.chmod(dbstress.workdir / "db.json", 0)
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] read fail  \./db\.json , open \./db\.json: Permission denied"])


@pytest.mark.parametrize("text, error", [
    ("", r".*(end|early).*"),
    ("   \n", r".*(end|early).*"),
    ('{"mongo_db_cfg": {"url": "x",}}', r".*'\}'.*"),
    ('\ufeff{}', r".*"),
    ('{} {}', r".*'\{'.*"),
    ('{"a": 1} // note', r".*'/'.*"),
])
def test_syntax_error(dbstress, text, error):
    dbstress.write_config(text)
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] parse fail  \./db\.json , " + error])


@pytest.mark.parametrize("text, parts", [
    ('{"mongo_db_cfg": {"max_pool_size": -1}}', ["-1", "mongo_db_cfg.max_pool_size", "uint64"]),
    ('{"mongo_db_cfg": {"use_auth": "true"}}', ["string", "mongo_db_cfg.use_auth", "bool"]),
    ('{"mongo_db_cfg": {"connect_timeout": 1.5, "url": 3}}', ["1.5", "mongo_db_cfg.connect_timeout", "int64"]),
    ('[]', ["array"]),
])
def test_kind_mismatch(dbstress, text, parts):
    dbstress.write_config(text)
    run = dbstress.run()
    assert_init_fail(run, [r"\[LoadConfig\] parse fail  \./db\.json , .+"])
    line = run.lines[0]
    for p in parts:
        assert p in line, (p, line)


@pytest.mark.parametrize("text", [
    "{}",
    "null",
    '{"mongo_db_cfg": {}}',
    '{"mongo_db_cfg": {"url": ""}}',
    '{"other": [1, {"url": "mongodb://x"}], "mongo_db_cfg": {"URL": ""}}',
])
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
    assert [re.sub(r"0x[0-9a-f]+", "ADDR", l) for l in extra.lines] == \
           [re.sub(r"0x[0-9a-f]+", "ADDR", l) for l in plain.lines]


def test_trace_names_the_entry(dbstress):
    run = dbstress.run()
    trace = run.stderr.split("panic: db init fail\n\n", 1)[1]
    assert "Orvell" in trace

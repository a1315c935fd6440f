"""The entry script on a restart: the record of acknowledged writes of the
run before (in the pod's volume, which outlives the container) is moved
aside before dbstress starts, the latest ones kept, so that the restarted
dbstress is not refused. Here the script execs /bin/true in place of
dbstress: what matters is the directory it leaves."""

import fcntl
import json
import os
import subprocess

import pytest

from dbstress_testing.kubernetes import entry_argv, shipped_template


def entry(tmp_path, workdir, acks, *extra):
    tmpl = shipped_template()
    if acks is not None:
        tmpl["acks_cfg"] = acks
    (tmp_path / "template.json").write_text(json.dumps(tmpl))
    (tmp_path / "password").write_text("pw\n")
    return subprocess.run(
        entry_argv(
            tmp_path / "template.json", tmp_path / "password", workdir, "--index", 1, "--dbstress", "/bin/true", *extra
        ),
        capture_output=True,
        text=True,
        timeout=30,
    )


def listing(d):
    return {p.name: p.read_bytes() for p in d.iterdir() if p.name != "db.json"}


# Each record holds what tells it apart: the run it came from.
R0, R1, R2, R3 = (f"record of run {k}".encode() * 100 for k in range(4))
MOVED = "moved the previous run's record {p} to {p}.1 (1500 bytes)"
REMOVED = "removed {p}.2: 2 earlier records are kept"


@pytest.mark.parametrize(
    "before, after, said",
    [
        ({}, {}, []),
        ({"dbstress.acks": b""}, {"dbstress.acks": b""}, []),  # dbstress takes an empty file
        ({"dbstress.acks": R0}, {"dbstress.acks.1": R0}, [MOVED]),
        ({"dbstress.acks": R1, "dbstress.acks.1": R0}, {"dbstress.acks.1": R1, "dbstress.acks.2": R0}, [MOVED]),
        (
            {"dbstress.acks": R2, "dbstress.acks.1": R1, "dbstress.acks.2": R0},
            {"dbstress.acks.1": R2, "dbstress.acks.2": R1},
            [REMOVED, MOVED],
        ),
        # A gap: what lies above it stays.
        ({"dbstress.acks": R3, "dbstress.acks.2": R0}, {"dbstress.acks.1": R3, "dbstress.acks.2": R0}, [MOVED]),
        ({"dbstress.acks.1": R0}, {"dbstress.acks.1": R0}, []),  # no record of the run before: nothing moves
    ],
    ids=["none", "empty", "one", "two", "three-drops-oldest", "gap", "only-earlier"],
)
def test_restart_moves_the_previous_record_aside(tmp_path, before, after, said):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    for name, data in before.items():
        (run_dir / name).write_bytes(data)
    run = entry(tmp_path, run_dir, {"path": "dbstress.acks"})
    assert run.returncode == 0, run.stderr
    assert listing(run_dir) == after
    p = run_dir / "dbstress.acks"
    assert run.stderr.splitlines() == [f"dbstress-instance: {line.format(p=p)}" for line in said] + [
        f"dbstress-instance: instance 1 rendered {run_dir / 'db.json'}"
    ]


def test_record_at_an_absolute_path_and_left_alone_without_acks(tmp_path):
    elsewhere = tmp_path / "records"
    elsewhere.mkdir()
    (elsewhere / "x.acks").write_bytes(R0)
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    run = entry(tmp_path, run_dir, {"path": str(elsewhere / "x.acks")})
    assert run.returncode == 0, run.stderr
    assert listing(elsewhere) == {"x.acks.1": R0}

    # Without a record in the template (absent, null, no path) nothing moves,
    # even where a file of that name lies.
    (run_dir / "dbstress.acks").write_bytes(R1)
    for acks in (None, {"path": None}, {}):
        run = entry(tmp_path, run_dir, acks)
        assert run.returncode == 0, run.stderr
        assert listing(run_dir) == {"dbstress.acks": R1}, acks


def test_render_only_moves_nothing(tmp_path):
    (tmp_path / "dbstress.acks").write_bytes(R0)
    run = entry(tmp_path, tmp_path, {"path": "dbstress.acks"}, "--render-only")
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "dbstress.acks").read_bytes() == R0 and not (tmp_path / "dbstress.acks.1").exists()


def test_a_record_in_use_is_refused_and_left(tmp_path):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    (run_dir / "dbstress.acks.1").write_bytes(R0)
    with open(run_dir / "dbstress.acks", "wb") as f:
        f.write(R1)
        f.flush()
        fcntl.flock(f, fcntl.LOCK_EX)  # as a running dbstress holds it
        run = entry(tmp_path, run_dir, {"path": "dbstress.acks"})
    assert run.returncode == 1, run.stderr
    assert "dbstress.acks is in use by a running dbstress" in run.stderr, run.stderr
    assert sorted(os.listdir(run_dir)) == ["dbstress.acks", "dbstress.acks.1"]  # no db.json either
    assert listing(run_dir) == {"dbstress.acks": R1, "dbstress.acks.1": R0}


@pytest.mark.parametrize(
    "acks_key, inner, message",
    [
        ("Acks_Cfg", {"path": "a"}, "has Acks_Cfg: write it as acks_cfg"),
        ("acks_cfg", {"Path": "a"}, "has acks_cfg.Path: write it as path"),
    ],
)
def test_record_keys_in_another_case_are_refused(tmp_path, acks_key, inner, message):
    tmpl = shipped_template()
    tmpl[acks_key] = inner
    (tmp_path / "t.json").write_text(json.dumps(tmpl))
    (tmp_path / "pw").write_text("pw")
    run = subprocess.run(
        entry_argv(tmp_path / "t.json", tmp_path / "pw", tmp_path, "--index", 0, "--dbstress", "/bin/true"),
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert run.returncode == 1 and message in run.stderr, run.stderr
    assert not (tmp_path / "db.json").exists()

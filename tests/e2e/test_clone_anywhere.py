"""A clone anywhere: under a directory that only its owner may enter (mode
0700, as root's home is) and under a path with a space. The working tree is
copied to <private directory>/with space/dbstress, configured there with a
maintainer of its own, built and packed there, and the tests that run a
command as another user or through a shell's line run from there."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from dbstress_testing.dbstress_debs import control
from dbstress_testing.ferretdb import FERRETDB
from dbstress_testing.paths import ROOT

MAINTAINER = "Clone Test <clone-test@dbstress.example.net>"

# The tests that break when the clone's path is not one plain word, or not
# one every user can reach.
PATH_SENSITIVE = (
    "tests/e2e/test_acks.py::test_startup_refuses_the_record_path",  # one case runs as nobody
    "tests/e2e/test_startup.py::test_unreadable_config",  # runs as nobody
    "tests/e2e/test_watch.py::test_live_view_in_an_80_column_terminal",  # tmux runs shell lines
    "tests/e2e/test_watch.py::test_live_view_names_an_endpoint_that_does_not_answer",
    "tests/e2e/test_watch_many.py::test_live_view_of_many_in_an_80_column_terminal",
    "tests/e2e/test_watch_many.py::test_three_instances_watched_directly",  # runs a shell script
)


@pytest.fixture(scope="module")
def clone():
    """The working tree's files (committed or not, but not ignored) under
    the private directory."""
    private = Path(tempfile.mkdtemp(prefix="dbstress-private-"))
    try:
        assert private.stat().st_mode & 0o777 == 0o700
        root = private / "with space" / "dbstress"
        listed = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True,
            check=True,
            timeout=60,
        ).stdout
        for name in filter(None, listed.decode().split("\0")):
            if (ROOT / name).is_file():  # a file removed but not yet committed is still listed
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(ROOT / name, root / name)
        yield root
    finally:
        shutil.rmtree(private)


@pytest.fixture(scope="module")
def build(clone):
    """The clone's default build (its preset, as the test command makes it)
    of dbstress, its documents and write_probe, through ccache when it is
    there (which the test command's build has filled)."""
    env, cached = dict(os.environ), []
    if shutil.which("ccache"):
        env.update(CCACHE_BASEDIR=str(clone), CCACHE_NOHASHDIR="true")
        cached = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    for argv in (
        ["cmake", "--preset", "default", f"-DDBSTRESS_MAINTAINER={MAINTAINER}", *cached],
        ["cmake", "--build", "--preset", "default", "--target", "dbstress", "dbstress_docs", "write_probe"],
    ):
        run = subprocess.run(
            argv, cwd=clone, env=env, capture_output=True, text=True, timeout=1200, stdin=subprocess.DEVNULL
        )
        assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    return clone / "build"


def test_packages_name_the_maintainer_given_at_configure_time(build, tmp_path):
    run = subprocess.run(
        ["cpack", "-G", "DEB", "-B", str(tmp_path)], cwd=build, capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stdout + run.stderr
    debs = list(tmp_path.glob("*.deb"))
    assert sorted(control(d)["Package"] for d in debs) == ["dbstress", "dbstress-tools"], debs
    for deb in debs:
        assert control(deb)["Maintainer"] == MAINTAINER
    assert f"\n -- {MAINTAINER}  " in (build / "debian/changelog").read_text()


def test_path_sensitive_tests_pass_from_the_clone(clone, build):
    # The clone's own programs, but the server the set-up built here.
    env = {k: v for k, v in os.environ.items() if k not in ("DBSTRESS_BIN", "WRITE_PROBE_BIN")}
    env["FERRETDB_BIN"] = str(FERRETDB)
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            f"--basetemp={clone.parents[1] / 'pytest'}",
            *PATH_SENSITIVE,
        ],
        cwd=clone,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
        stdin=subprocess.DEVNULL,
    )
    summary = run.stdout.strip().rsplit("\n", 1)[-1]
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]
    # Every case of those tests ran there, and passed: none skipped.
    listed = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider", *PATH_SENSITIVE],
        cwd=clone,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    cases = re.search(r"^(\d+) tests? collected", listed.stdout, re.M)
    assert cases and int(cases[1]) >= len(PATH_SENSITIVE), listed.stdout[-2000:]
    assert re.fullmatch(rf"{cases[1]} passed in .*", summary), summary

"""The two packages as a user installs them: on a clean Debian 12 (minbase,
entered with chroot), `apt-get install /path/to/package.deb` resolves what
each declares from Debian's archive, and nothing else is there to hide a
missing dependency. dbstress goes in first and alone, then dbstress-tools;
every installed command runs there, and man prints its manual page
(with man-db installed, which neither package needs); purging both leaves
nothing of them.

Recommends are not installed: what the packages declare as Depends must be
enough. One root for the module; the tests run in file order, and the purge
comes last."""

import os
import re
import tempfile
from pathlib import Path

import pytest

from dbstress_testing.dbstress_debs import (
    STARTUP_CASES,
    closed_port_config,
    control,
    pack,
    relation_names,
    tool_commands,
)
from dbstress_testing.debian_root import DebianRoot, base_tarball
from dbstress_testing.processes import PANIC_TAIL, assert_init_fail


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.fail("installing on a clean root needs root (chroot, mount)")
    with DebianRoot(base_tarball(), tmp_path_factory.mktemp("debian-12")) as r:
        run = r.apt("update", timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        yield r


@pytest.fixture(scope="module")
def debs(root):
    """{package name: .deb path inside the root}."""
    out = root.host_path("/tmp/debs")
    out.mkdir()
    return {name: "/" + str(deb.relative_to(root.path)) for name, deb in pack(out).items()}


def install(root, package, deb):
    run = root.apt("install", "--no-install-recommends", deb)
    assert run.returncode == 0, run.stdout + run.stderr
    assert root.status(package) == "ii"
    return root.listing(package)


@pytest.fixture(scope="module")
def dbstress_installed(root, debs):
    """The paths dpkg lists for dbstress, installed alone."""
    return install(root, "dbstress", debs["dbstress"])


@pytest.fixture(scope="module")
def tools_installed(root, debs, dbstress_installed):
    """The paths dpkg lists for dbstress-tools, installed after dbstress."""
    return install(root, "dbstress-tools", debs["dbstress-tools"])


def commands(listing):
    return sorted(p.removeprefix("/usr/bin/") for p in listing if p.startswith("/usr/bin/"))


def workdir(root):
    """A fresh directory in the root: (its path there, its path here)."""
    here = Path(tempfile.mkdtemp(dir=root.host_path("/tmp")))
    return "/" + str(here.relative_to(root.path)), here


def test_dbstress_alone_brings_its_libraries_and_no_python(root, debs, dbstress_installed):
    assert commands(dbstress_installed) == ["dbstress"]
    for library in relation_names(control(root.host_path(debs["dbstress"]))["Depends"]):
        assert root.status(library) == "ii", library
    assert root.status("python3") in ("", "un")


@STARTUP_CASES
def test_installed_dbstress_fails_start_up(root, dbstress_installed, config, lines):
    inside, here = workdir(root)
    if config:
        (here / "db.json").write_text(config())
    assert_init_fail(root.run(["dbstress"], cwd=inside, timeout=60), lines)


def test_tools_install_their_commands(tools_installed):
    assert commands(tools_installed) == sorted(tool_commands())


@pytest.mark.parametrize("command", tool_commands())
def test_installed_tool_help(root, tools_installed, command):
    run = root.run([command, "--help"], timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"usage: {command} ") and run.stderr == "", (run.stdout, run.stderr)


def test_instance_runs_the_installed_dbstress(root, tools_installed):
    inside, here = workdir(root)
    (here / "template.json").write_text(closed_port_config())
    (here / "password").write_text("secret\n")
    run = root.run(
        [
            "dbstress-instance",
            "--template",
            f"{inside}/template.json",
            "--password-file",
            f"{inside}/password",
            "--index",
            "0",
            "--workdir",
            inside,
        ],
        timeout=60,
    )
    told, _, rest = run.stderr.partition("\n")
    assert told == f"dbstress-instance: instance 0 rendered {inside}/db.json", run.stderr
    assert run.returncode == 2 and PANIC_TAIL.search(rest), run.stderr
    assert "[DBInit] MongoDB connect fail: server selection error: " in rest


@pytest.fixture(scope="module")
def man_db(root):
    """man-db, which a minbase root lacks and neither package depends on."""
    run = root.apt("install", "--no-install-recommends", "man-db")
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("command", ["dbstress", *tool_commands()])
def test_man_prints_the_installed_page(root, tools_installed, man_db, command):
    run = root.run(["man", command], timeout=60)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    assert re.match(
        rf"{re.escape(command)}\(1\) +General Commands Manual +{re.escape(command)}\(1\)$", lines[0]
    ), lines[:3]
    name = run.stdout.split("\nNAME\n", 1)[1].split("\n\n", 1)[0]
    assert re.fullmatch(rf"{re.escape(command)} - \S.*", " ".join(name.split())), name
    assert "\nSYNOPSIS\n" in run.stdout and "\nEXIT STATUS\n" in run.stdout, run.stdout


def test_missing_module_is_named_on_the_installed_system(root, tools_installed):
    # Removed behind apt's back, as a hand-made install might lack it.
    run = root.run(["dpkg", "--remove", "--force-depends", "python3-prometheus-client"])
    assert run.returncode == 0, run.stderr
    try:
        run = root.run(["dbstress-watch", "--help"], timeout=60)
        assert (run.returncode, run.stdout, run.stderr) == (
            1,
            "",
            ("dbstress-watch: the Python module prometheus_client is missing: install python3-prometheus-client\n"),
        )
    finally:
        back = root.apt("install", "--no-install-recommends", "python3-prometheus-client")
        assert back.returncode == 0, back.stdout + back.stderr


def test_purge_leaves_nothing_of_the_packages(root, dbstress_installed, tools_installed):
    run = root.apt("purge", "dbstress", "dbstress-tools")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "warning" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    for package in ("dbstress", "dbstress-tools"):
        assert root.status(package) in ("", "un"), package
    listed = set(dbstress_installed) | set(tools_installed)
    assert {"/usr/bin/dbstress", "/usr/share/dbstress", "/usr/share/doc/dbstress"} <= listed
    for path in sorted(listed):
        here = root.host_path(path)
        if os.path.lexists(here):
            # Only directories that other packages have too.
            assert here.is_dir() and not here.is_symlink() and root.owners(path), path

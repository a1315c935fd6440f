"""The companion tools without one of the Python modules they import: one
line that names the Debian package to install and exit status 1, not a
traceback; and the module table behind that line against the tools' imports
and this machine's packages."""

import subprocess
import sys
import textwrap

import pytest

from dbstress_testing.dbstress_debs import debian_package_of, imported_modules, python_sources, third_party
from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port

from dbstress_tools.requires import DEBIAN_PACKAGES

WATCH = ROOT / "tools" / "dbstress-watch"

# Loaded by Python at start-up from the first sitecustomize on its path: makes
# the modules named in HIDE_MODULES importable no more, as if not installed.
HIDER = textwrap.dedent(
    """\
    import os, sys

    class _Hidden:
        names = set(os.environ["HIDE_MODULES"].split(","))

        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in self.names:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, _Hidden())
"""
)


@pytest.fixture
def hiding(tmp_path):
    """Runs a tool with the given modules hidden from its Python."""
    (tmp_path / "sitecustomize.py").write_text(HIDER)

    def run(argv, hidden, python_flags=()):
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(tmp_path), "HIDE_MODULES": ",".join(hidden), "TERM": "dumb"}
        return subprocess.run(
            [sys.executable, *python_flags, *argv],
            env=env,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )

    return run


def test_table_names_each_imported_module_by_its_debian_package():
    imported = set().union(*(third_party(imported_modules(p)) for p in python_sources()))
    assert set(DEBIAN_PACKAGES) == imported
    for module, package in DEBIAN_PACKAGES.items():
        assert debian_package_of(module) == package, module


def test_instance_needs_the_standard_library_only():
    # The image has no module beyond it.
    assert not third_party(imported_modules(ROOT / "deploy/kubernetes/dbstress-instance"))


def one_line(module):
    return f"dbstress-watch: the Python module {module} is missing: install {DEBIAN_PACKAGES[module]}\n"


def report_run(tmp):
    """A run that writes a report, against an endpoint that is not there."""
    return [
        "--report",
        str(tmp / "r"),
        "--duration",
        "0.5",
        "--interval",
        "0.2",
        "--plain",
        f"http://127.0.0.1:{free_port()}/metrics",
    ]


@pytest.mark.parametrize(
    "hidden, args",
    [
        ("prometheus_client", lambda tmp: ["--help"]),
        ("rich", lambda tmp: ["--help"]),
        # Only a run with a report needs it: found missing before the run starts
        # (no scrape failure told first), not after it.
        ("matplotlib", report_run),
    ],
    ids=["prometheus_client", "rich", "matplotlib-report"],
)
def test_missing_module_is_one_line_naming_the_package(hiding, tmp_path, hidden, args):
    run = hiding([str(WATCH), *args(tmp_path)], [hidden])
    assert (run.returncode, run.stdout, run.stderr) == (1, "", one_line(hidden))
    assert not list(tmp_path.glob("r.*"))


def test_help_does_not_need_the_report_module(hiding):
    run = hiding([str(WATCH), "--help"], ["matplotlib"])
    assert run.returncode == 0 and "--report" in run.stdout and run.stderr == "", run.stderr


def test_own_module_missing_is_not_blamed_on_a_debian_package(hiding):
    # A broken install of the tools themselves: the traceback tells where.
    run = hiding([str(WATCH), "--help"], ["dbstress_watch"])
    assert run.returncode == 1
    assert run.stderr.startswith("Traceback") and "No module named 'dbstress_watch'" in run.stderr
    assert "install python3" not in run.stderr


def test_without_site_packages_the_first_import_is_named(hiding):
    # No hiding: Python without its site directories, so none of Debian's
    # modules is there. The live view's scraper is imported first.
    run = hiding([str(WATCH), "--help"], [], python_flags=["-S"])
    assert (run.returncode, run.stdout, run.stderr) == (1, "", one_line("prometheus_client"))


VERIFY = ROOT / "tools" / "dbstress-verify"


@pytest.mark.parametrize("hidden", ["pymongo", "bson"])
def test_verify_without_its_modules_cannot_check(hiding, tmp_path, hidden):
    # It could not check, so its status is 2, not the other tools' 1.
    (tmp_path / "run.acks").write_bytes(b"")
    run = hiding([str(VERIFY), str(tmp_path / "run.acks")], [hidden])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.stderr == (
        f"dbstress-verify: the Python module {hidden} is missing: install {DEBIAN_PACKAGES[hidden]}\n"
    )

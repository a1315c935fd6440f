"""What the package tests share: the two Debian packages packed by CPack from
build/, their control fields and file lists, the commands each installs, the
third-party Python modules the tools import, and the start-up cases that
every installed dbstress must fail in the same way."""

import ast
import re
import subprocess
import sys

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port

BUILD = ROOT / "build"
VERSION = "0.1.0"


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


def pack(out):
    """Builds dbstress and its documents, packs build/ with CPack into `out`
    and returns {package name: .deb path}; asserts the two files Debian's
    naming gives."""
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.fail(f"{BUILD} is not configured: run scripts/test.sh or cmake -S . -B build")
    built = subprocess.run(
        ["cmake", "--build", str(BUILD), "--target", "dbstress", "dbstress_docs"],
        capture_output=True,
        text=True,
        timeout=1200,
    )
    assert built.returncode == 0, built.stdout + built.stderr
    run = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    want = {"dbstress": f"dbstress_{VERSION}_{host_arch()}.deb", "dbstress-tools": f"dbstress-tools_{VERSION}_all.deb"}
    assert sorted(p.name for p in out.glob("*.deb")) == sorted(want.values())
    return {name: out / file for name, file in want.items()}


def control(deb):
    out = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", out, re.M))


def relation_names(field):
    """Package names of a Depends-style field, with their version parts."""
    return {m.group(1): m.group(2) for m in re.finditer(r"([a-z0-9][a-z0-9+.-]+)\s*(\([^)]*\))?", field)}


def deb_files(deb):
    """{path without the leading "./": mode} of the regular files in `deb`."""
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    files = {}
    for line in listing.splitlines():
        mode, *_, path = line.split()
        if mode.startswith("-"):
            files[path.removeprefix("./")] = mode
    return files


def companions():
    """The companion commands in the tree (tools/dbstress-*)."""
    return sorted(p.name for p in (ROOT / "tools").glob("dbstress-*") if p.is_file())


def tool_commands():
    """Every command the dbstress-tools package installs in /usr/bin."""
    return ["dbstress-instance", *companions()]


def tool_modules():
    """The tools' Python modules as installed: usr/share/dbstress/<package>/<file>."""
    return {f"usr/share/dbstress/{p.parent.name}/{p.name}" for p in (ROOT / "tools").glob("dbstress_*/*.py")}


def python_sources():
    """Every Python file the dbstress-tools package installs, in the tree."""
    return [
        ROOT / "deploy/kubernetes/dbstress-instance",
        *(ROOT / "tools" / c for c in companions()),
        *sorted((ROOT / "tools").glob("dbstress_*/*.py")),
    ]


def imported_modules(path):
    """The top-level names of the absolute imports in one Python file."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names |= {a.name.partition(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.partition(".")[0])
    return names


def third_party(names):
    """Of `names`, those neither in the standard library nor the tools' own."""
    own = {p.name for p in (ROOT / "tools").glob("dbstress_*") if p.is_dir()}
    return {n for n in names if n not in sys.stdlib_module_names and n not in own}


def debian_package_of(module):
    """The Debian package that holds `module` on this machine (for Debian's
    /usr/bin/python3, which runs the tests)."""
    origin = subprocess.run(
        [
            sys.executable,
            "-c",
            "import importlib.util, sys; print(importlib.util.find_spec(sys.argv[1]).origin)",
            module,
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    out = subprocess.run(["dpkg-query", "-S", origin], capture_output=True, text=True)
    assert out.returncode == 0, (module, origin, out.stderr)
    return out.stdout.split(":")[0]


def closed_port_config():
    return mongo_config(f"mongodb://127.0.0.1:{free_port()}/", server_selection_timeout=1000, connect_timeout=500)


# (db.json text or None, the log lines before the panic), run in a directory
# of its own.
STARTUP_CASES = pytest.mark.parametrize(
    "config, lines",
    [
        (None, [r"\[LoadConfig\] read fail  \./db\.json , open \./db\.json: No such file or directory"]),
        (
            closed_port_config,
            [
                r"dbConf: dbConf &\{0x[0-9a-f]+\}",
                r"\[MongoDB\] ping db fail: server selection error: server selection timeout.*",
                r"\[DBInit\] MongoDB connect fail: server selection error: .*",
            ],
        ),
    ],
    ids=["no-config", "closed-port"],
)

"""The set-up as a fresh Debian 12 meets it: without a Go new enough for the
servers and tools it builds from Go modules, it stops at once with one line
that names what is missing and how to get it, before it installs anything.
It runs from a copy of the script in a tree of the test's own, with a PATH
of the test's own that holds no Go of this machine."""

import os
import shutil
import subprocess

import pytest

from dbstress_testing.paths import ROOT

# What the script runs before it looks for Go.
TOOLS = ("dirname", "sed")


def fake_go(directory, version):
    """A go command that answers `go env GOVERSION` with `version` and
    fails at everything else."""
    directory.mkdir()
    go = directory / "go"
    go.write_text(f'#!/bin/sh\n[ "$*" = "env GOVERSION" ] && echo {version} && exit 0\nexit 9\n')
    go.chmod(0o755)
    return directory


@pytest.mark.parametrize(
    "tier, go_version, built, found",
    [
        (["all"], None, [], "no go on PATH"),
        (["all"], "go1.19.8", [], "go1.19.8"),
        (["demo", "ferretdb"], "go1.23.4", [], "go1.23.4"),
        (["all"], "go1.19.8", ["ferretdb"], "go1.19.8"),
    ],
    ids=["no-go", "debian-go-1.19", "demo-ferretdb-go-1.23", "one-built-others-not"],
)
def test_setup_without_a_new_enough_go_stops_at_once(tmp_path, tier, go_version, built, found):
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in TOOLS:
        (tools / name).symlink_to(shutil.which(name))
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", tree / "scripts" / "setup.sh")
    for name in built:
        (tree / ".tools" / "bin").mkdir(parents=True, exist_ok=True)
        (tree / ".tools" / "bin" / name).write_text("#!/bin/sh\n")
        (tree / ".tools" / "bin" / name).chmod(0o755)
    path = str(tools) if go_version is None else f"{fake_go(tmp_path / 'go', go_version)}:{tools}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("GO")}
    env["PATH"] = path
    run = subprocess.run(
        [shutil.which("bash"), str(tree / "scripts" / "setup.sh"), *tier],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    needed = [
        n
        for n, made in [("FerretDB", "ferretdb"), ("Toxiproxy", "toxiproxy-server"), ("promtool", "promtool-upstream")]
        if made not in built and (tier[0] == "all" or n == "FerretDB")
    ]
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stdout == ""  # nothing installed, nothing built
    assert run.stderr == (
        f"setup: Go 1.24 or newer is needed to build {' '.join(needed)}; found {found}"
        " (Debian 12's golang-go is 1.19): install Go 1.24 or newer from go.dev/dl,"
        " put its bin on PATH, and run this again\n"
    )
    assert sorted(os.listdir(tree)) == ([".tools", "scripts"] if built else ["scripts"])

"""The Python checks of the test command (scripts/python_checks.sh: flake8
with .flake8, black with pyproject.toml) fail on a file with one broken
line and pass it mended, and they reach every tracked Python file, the
programs without an extension too. The file is written outside the tree,
so that the tree's own configuration is shown to be the one applied."""

import subprocess

import pytest

from dbstress_testing.paths import ROOT

SCRIPT = ROOT / "scripts" / "python_checks.sh"
CLEAN = 'import os\n\n\ndef home():\n    return os.environ["HOME"]\n'
# 117 columns: within the line length of both tools (120), where their
# defaults (79, 88) would fail it.
WIDE = f'def wide():\n    return "{"x" * 100}" + "y"\n'


def checks(*files):
    run = subprocess.run(
        ["bash", str(SCRIPT), *map(str, files)], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL
    )
    return run.returncode, run.stdout + run.stderr


@pytest.mark.parametrize(
    "broken, finding",
    [
        ("import os\nimport sys\n\n\ndef home():\n    return os.environ['HOME']\n", "F401 'sys' imported but unused"),
        ("def home():\n    return os.environ['HOME']\n", "F821 undefined name 'os'"),
        ("def home():\n    unused = 1\n    return 2\n", "F841 local variable 'unused'"),
        (f'def wide():\n    return "{"x" * 108}"\n', "E501 line too long (121 > 120 characters)"),
        # Formatting alone: only black sees it.
        ('import os\n\n\ndef home():\n    return os.environ.get(\n        "HOME")\n', "would reformat"),
        ("import os\n\n\ndef home():\n    return os.environ['HOME']\n", "would reformat"),
    ],
    ids=["unused-import", "undefined-name", "unused-variable", "line-too-long", "split-where-it-fits", "single-quotes"],
)
def test_a_broken_line_fails_and_is_named(tmp_path, broken, finding):
    path = tmp_path / "broken.py"
    path.write_text(broken)
    rc, out = checks(path)
    assert rc == 1, out
    assert finding in out, out
    if finding.startswith("would reformat"):
        assert f"{path}:" not in out, out  # flake8 found nothing


@pytest.mark.parametrize("source", [CLEAN, WIDE], ids=["clean", "wide-within-the-length"])
def test_a_clean_file_passes(tmp_path, source):
    path = tmp_path / "clean.py"
    path.write_text(source)
    rc, out = checks(path)
    assert rc == 0, out
    assert str(path) not in out and "would reformat" not in out, out


def first_line(path):
    with open(path, "rb") as f:
        return f.readline()


def test_every_tracked_python_file_is_checked():
    run = subprocess.run(["bash", str(SCRIPT), "--list"], capture_output=True, text=True, timeout=60, check=True)
    listed = run.stdout.splitlines()
    tracked = subprocess.run(
        ["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True, timeout=60, check=True
    ).stdout.splitlines()
    assert len(listed) == len(set(listed))
    assert {f for f in tracked if f.endswith(".py")} <= set(listed)
    # The programs without an extension, and nothing that is not Python.
    others = {f for f in listed if not f.endswith(".py")}
    assert {"tools/dbstress-watch", "tools/dbstress-verify", "deploy/kubernetes/dbstress-instance"} <= others
    assert others <= set(tracked)
    assert all(b"python" in first_line(ROOT / f) for f in others), others
    assert "scripts/test.sh" not in listed

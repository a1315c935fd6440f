"""clang-tidy reports from every header of the tree: .clang-tidy's
HeaderFilterRegex, matched as clang-tidy matches it (against the header's
full path, anywhere in it), takes each tracked header, wherever the clone
lives. A header it leaves out is checked by nobody: the findings in it are
dropped however many sources include it."""

import re
import subprocess
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parents[2]


def test_every_header_is_in_the_header_filter():
    regex = re.compile(yaml.safe_load((ROOT / ".clang-tidy").read_text())["HeaderFilterRegex"])
    headers = subprocess.run(
        ["git", "ls-files", "*.h"], cwd=ROOT, capture_output=True, text=True, check=True, timeout=60
    ).stdout.split()
    assert "run_metrics.h" in headers and "platform/mongo/client.h" in headers
    left_out = [h for h in headers if not regex.search(str(ROOT / h))]
    assert left_out == []

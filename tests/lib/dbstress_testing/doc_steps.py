"""The shell steps a page of the documentation gives, as the tests that
follow them read them: the fenced `sh` blocks under one heading, and a
directory laid out like the repository root (links to its folders), so
that the steps' relative paths resolve there while what they write stays in
the test's own directory. Any thread may call."""

import re
from pathlib import Path

from dbstress_testing.paths import BINARY, ROOT

HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")
FENCE = re.compile(r"^```(\w*)\s*$")


def sh_blocks(page, heading):
    """The text of each ```sh block of `page` (a path under ROOT) in the
    section headed `heading`, up to the next heading of its level or
    above, in page order."""
    blocks, inside, level, block = [], False, None, None
    for line in (ROOT / page).read_text().splitlines():
        fence = FENCE.match(line)
        if block is not None:
            if fence and not fence[1]:
                blocks.append("\n".join(block) + "\n")
                block = None
            else:
                block.append(line)
            continue
        m = HEADING.match(line)
        if m:
            if inside and len(m[1]) <= level:
                break
            if m[2] == heading:
                inside, level = True, len(m[1])
            continue
        if inside and fence and fence[1] == "sh":
            block = []
    assert blocks, f"{page}: no sh block under the heading {heading!r}"
    return blocks


def repository_like(directory, *folders):
    """Makes `directory` look like the repository root for the steps: a
    link to each of `folders` of the repository, and build/dbstress, a
    link to the binary under test. Returns `directory`."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for name in folders:
        (directory / name).symlink_to(ROOT / name, target_is_directory=True)
    (directory / "build").mkdir()
    (directory / "build" / "dbstress").symlink_to(BINARY)
    return directory

"""No two parts of the C++ tree include each other, directly or through
others. A part is a header and the source of the same name beside it
(platform/mongo/client.h with client.cpp), since a header's declarations are
what its source defines: a source that includes a header whose own part
includes the source's header back is a circle, though no file includes
itself. Includes are the quoted ones, by the path from the repository root
(the tree's one form) or beside the including file; the system's and the
libraries' are outside the graph. The walk is checked on small trees of its
own first, so that a walk that sees nothing cannot pass."""

import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUFFIXES = {".h", ".c", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def tree_files(root):
    """The C and C++ files git knows under `root`, tracked or not yet
    added, that are not ignored (build trees are)."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=root,
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout
    return sorted(p for p in listed.split("\0") if Path(p).suffix in SUFFIXES and (root / p).exists())


def part(path):
    """The part a file belongs to: its path without the suffix."""
    return str(Path(path).with_suffix(""))


def graph(root, files):
    """{part: sorted parts it includes}, itself left out."""
    known = set(files)
    out = {part(f): set() for f in files}
    for f in files:
        for target in INCLUDE.findall((root / f).read_text(errors="replace")):
            beside = str(Path(f).parent / target)
            found = target if target in known else beside if beside in known else None
            if found is not None and part(found) != part(f):
                out[part(f)].add(part(found))
    return {n: sorted(m) for n, m in out.items()}


def tangles(edges):
    """The parts that reach each other, one sorted list per tangle (a
    strongly connected component of more than one part), by Tarjan's walk:
    a tangle of three parts with several back edges is named once."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(n):
        index[n] = low[n] = len(index)
        stack.append(n)
        on_stack.add(n)
        for m in edges[n]:
            if m not in index:
                visit(m)
                low[n] = min(low[n], low[m])
            elif m in on_stack:
                low[n] = min(low[n], index[m])
        if low[n] == index[n]:
            tangle = []
            while not tangle or tangle[-1] != n:
                tangle.append(stack.pop())
                on_stack.discard(tangle[-1])
            if len(tangle) > 1:
                found.append(sorted(tangle))

    for n in sorted(edges):
        if n not in index:
            visit(n)
    return sorted(found)


@pytest.mark.parametrize(
    "files,want",
    [
        # a source that includes a header declaring what the source defines, the
        # header including the source's own header: the circle this check is for
        (
            {
                "m/client.h": "",
                "m/client.cpp": '#include "m/client.h"\n#include "m/inspect.h"\n',
                "m/inspect.h": '#pragma once\n#include "m/client.h"\n',
            },
            [["m/client", "m/inspect"]],
        ),
        # two headers through a third, one included beside itself, one indented
        (
            {"a.h": '#include "b/b.h"\n', "b/b.h": '#include "c.h"\n', "b/c.h": '  #  include "a.h"\n'},
            [["a", "b/b", "b/c"]],
        ),
        # two circles that share a part are one tangle; a part beside them that
        # only includes into it is not in it
        (
            {
                "a.h": '#include "b.h"\n',
                "b.h": '#include "a.h"\n#include "c.h"\n',
                "c.h": '#include "b.h"\n',
                "d.h": '#include "a.h"\n',
            },
            [["a", "b", "c"]],
        ),
        # a chain, system headers, a header and its own source: no circle
        (
            {
                "a.cpp": '#include "a.h"\n#include <vector>\n#include "b.h"\n',
                "a.h": '#include "c.h"\n',
                "b.h": '#include <mongoc/mongoc.h>\n#include "c.h"\n',
                "c.h": '#include "missing.h"\n',
            },
            [],
        ),
    ],
)
def test_the_walk_finds_the_circles_of_a_small_tree(tmp_path, files, want):
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    subprocess.run(["git", "init", "-q"], cwd=tmp_path, check=True, timeout=60)
    assert tangles(graph(tmp_path, tree_files(tmp_path))) == want


def test_the_tree_includes_no_circle():
    files = tree_files(ROOT)
    edges = graph(ROOT, files)
    # The walk reads the tree's includes: the client's part reaches the
    # platform's through its header.
    assert "platform/mongo/client.cpp" in files and "platform/base/error" in edges["platform/mongo/client"]
    assert tangles(edges) == []

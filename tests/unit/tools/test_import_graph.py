"""No two modules of tools/ import each other, directly or through others:
the import graph of the tools' packages, read with ast (imports inside
functions count too, as they run as well), has no cycle. The walk is checked
on small trees of its own first, so that a walk that sees nothing cannot
pass."""

import ast
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[3] / "tools"


def modules(root):
    """{dotted name: path} of the packages' modules under `root`."""
    out = {}
    for path in sorted(root.glob("*/*.py")):
        if (path.parent / "__init__.py").exists():
            name = path.parent.name if path.stem == "__init__" else f"{path.parent.name}.{path.stem}"
            out[name] = path
    return out


def imports(name, path, known):
    """The modules of `known` that module `name` imports."""
    package = name if path.stem == "__init__" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                parts = parts[: len(parts) - (node.level - 1)]
                base = ".".join(parts + ([base] if base else []))
            # "from X import y" imports X, and X.y when y is a module.
            targets = [base] + [f"{base}.{a.name}" for a in node.names]
        else:
            continue
        found.update(t for t in targets if t in known and t != name)
    return found


def cycles(root):
    """Each cycle of the import graph once, as the list of its modules."""
    known = modules(root)
    graph = {n: sorted(imports(n, p, known)) for n, p in known.items()}
    found, state = [], {}  # state: 1 on the path, 2 done

    def visit(n, path):
        state[n] = 1
        for m in graph[n]:
            if state.get(m) == 1:
                found.append(path[path.index(m) :] + [m])
            elif m not in state:
                visit(m, path + [m])
        state[n] = 2

    for n in sorted(graph):
        if n not in state:
            visit(n, [n])
    return found


@pytest.mark.parametrize(
    "files,want",
    [
        # two modules that import each other, one of them inside a function
        ({"p/a.py": "from .b import f\n", "p/b.py": "def f():\n    from . import a\n"}, [["p.a", "p.b", "p.a"]]),
        # a circle through a third module, by absolute names
        (
            {"p/a.py": "import p.b\n", "p/b.py": "from p.c import x\n", "p/c.py": "from p import a\n"},
            [["p.a", "p.b", "p.c", "p.a"]],
        ),
        # across packages, through the package's __init__
        ({"p/a.py": "from q import y\n", "q/__init__.py": "from p.a import z\n"}, [["p.a", "q", "p.a"]]),
        # a chain, outside modules, and a module importing a sibling's name: no circle
        (
            {
                "p/a.py": "import os\nfrom .b import x\n",
                "p/b.py": "from .c import y\nimport rich.text\n",
                "p/c.py": "X = 1\n",
            },
            [],
        ),
    ],
)
def test_the_walk_finds_the_circles_of_a_small_tree(tmp_path, files, want):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(exist_ok=True)
        (path.parent / "__init__.py").touch()
        path.write_text(text)
    assert cycles(tmp_path) == want


def test_the_tools_import_no_circle():
    known = modules(TOOLS)
    assert {"dbstress_watch.cli", "dbstress_verify.cli", "dbstress_tools.requires"} <= set(known)
    assert cycles(TOOLS) == []

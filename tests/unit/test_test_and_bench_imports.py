"""No Python file of the tests or the benchmarks imports a test module or
conftest.py: what they share is in the support package
(tests/lib/dbstress_testing), and the fixtures reach the tests through
pytest. Nor does any of them change the import path: pytest takes it from
pyproject.toml, a benchmark from PYTHONPATH. The source is read (ast),
functions included, so that what the tests never run is caught too."""

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# pytest's names for test modules, and its file of fixtures.
FORBIDDEN = re.compile(r"test_\w+|\w+_test|conftest")


def python_files(root):
    """The Python files of the tests and the benchmarks, relative to root."""
    return sorted(p.relative_to(root) for folder in ("tests", "bench") for p in (root / folder).rglob("*.py"))


def imports(path):
    """(line, the modules it may import) of each absolute import in one
    Python file: "from a import b" may import a or a.b."""
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, [alias.name]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            yield node.lineno, [node.module, *(f"{node.module}.{alias.name}" for alias in node.names)]


def path_changes(path):
    """The lines of one Python file that touch the import path: sys.path
    (an insert, an append, an assignment, a slice) or site.addsitedir."""
    return [
        node.lineno
        for node in ast.walk(ast.parse(path.read_text(), str(path)))
        if isinstance(node, ast.Attribute)
        and isinstance(node.value, ast.Name)
        and (node.value.id, node.attr) in (("sys", "path"), ("site", "addsitedir"))
    ]


def forbidden(name):
    return any(FORBIDDEN.fullmatch(part) for part in name.split("."))


def offenders(root):
    """(file, line, module) of every import of a test module or conftest in
    the tests and the benchmarks."""
    found = []
    for rel in python_files(root):
        for line, names in imports(root / rel):
            bad = next((n for n in names if forbidden(n)), None)
            if bad:
                found.append((str(rel), line, bad))
    return found


def test_the_tree_imports_no_test_module_and_no_conftest():
    scanned = {str(p) for p in python_files(ROOT)}
    # The walk reaches the tests, the package and the benchmarks.
    assert {
        "tests/e2e/conftest.py",
        "tests/lib/dbstress_testing/processes.py",
        "bench/full_strength.py",
    } <= scanned, sorted(scanned)[:20]
    assert offenders(ROOT) == []


def test_test_modules_have_names_of_their_own():
    # pytest imports a test module of a folder without __init__.py by its
    # basename: two alike would keep one session from collecting tests/.
    names = {}
    for rel in python_files(ROOT):
        if rel.parts[0] == "tests" and rel.stem != "conftest" and FORBIDDEN.fullmatch(rel.stem):
            names.setdefault(rel.name, []).append(str(rel))
    assert len(names) > 20, names
    assert {name: where for name, where in names.items() if len(where) > 1} == {}


def test_no_test_support_module_or_benchmark_changes_the_import_path():
    found = [(str(rel), line) for rel in python_files(ROOT) for line in path_changes(ROOT / rel)]
    assert found == []


@pytest.mark.parametrize(
    "source, want",
    [
        ("import sys\nsys.path.insert(0, 'tools')\n", [2]),
        ("import sys\n\ndef main():\n    sys.path.append('tests/lib')\n", [4]),
        ("import sys\nsys.path[:0] = ['tools']\n", [2]),
        ("import site\nsite.addsitedir('tests/lib')\n", [2]),
        # Named in a string (as a test's sample source is), or read from os.path: not a change.
        ("SAMPLE = 'import sys; sys.path.insert(0, \"x\")'\nimport os.path\nos.path.join('a', 'b')\n", []),
    ],
    ids=["insert", "append-in-a-function", "slice", "addsitedir", "not-a-change"],
)
def test_path_changes_are_found(tmp_path, source, want):
    (tmp_path / "b.py").write_text(source)
    assert path_changes(tmp_path / "b.py") == want


@pytest.mark.parametrize(
    "path, source, want",
    [
        ("tests/e2e/test_a.py", "from test_b import HELPER\n", [(1, "test_b")]),
        ("tests/e2e/test_a.py", "import os\nimport test_b as b\n", [(2, "test_b")]),
        ("tests/e2e/test_a.py", "from conftest import free_port\n", [(1, "conftest")]),
        ("tests/e2e/test_a.py", "def test_x():\n    from test_b import helper\n", [(2, "test_b")]),
        ("tests/e2e/conftest.py", "from test_b import shared  # a fixture\n", [(1, "test_b")]),
        ("tests/lib/dbstress_testing/helper.py", "from conftest import ROOT\n", [(1, "conftest")]),
        ("tests/unit/tools/x/test_a.py", "from pkg import test_b\n", [(1, "pkg.test_b")]),
        ("tests/unit/db/config_test.py", "import conftest\n", [(1, "conftest")]),
        ("bench/b.py", "import sys\nsys.path.insert(0, 'tests/e2e')\nfrom conftest import BINARY\n", [(3, "conftest")]),
        ("bench/b.py", "from test_watch import STEP\n", [(1, "test_watch")]),
        ("bench/sub/b.py", "def main():\n    import conftest\n", [(2, "conftest")]),
        # What may be imported: the package, the tools, a benchmark's helper.
        (
            "tests/e2e/test_a.py",
            "import pytest\nfrom dbstress_testing.processes import Dbstress\n"
            "from dbstress_watch.stats import quantile\nimport unittest\n",
            [],
        ),
        ("bench/b.py", "from fast_server import FastServer\nfrom dbstress_testing.latest_test_run import x\n", []),
        # Outside the tests and the benchmarks: not this check's business.
        ("tools/dbstress_watch/x.py", "import conftest\n", []),
    ],
    ids=[
        "from-test-module",
        "import-as",
        "from-conftest",
        "inside-a-function",
        "conftest-imports-a-test",
        "package-imports-conftest",
        "test-module-of-a-package",
        "unit-style-name",
        "bench-conftest",
        "bench-test-module",
        "bench-subfolder",
        "allowed-in-a-test",
        "allowed-in-a-bench",
        "outside",
    ],
)
def test_offenders_are_found(tmp_path, path, source, want):
    for folder in ("tests", "bench"):
        (tmp_path / folder).mkdir()
    (tmp_path / "tests" / "e2e").mkdir()
    (tmp_path / "tests" / "e2e" / "test_clean.py").write_text("import json\n")
    target = tmp_path / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(source)
    assert offenders(tmp_path) == [(path, line, name) for line, name in want]

"""The documents held to the program: the series listed in docs/metrics.md
are exactly those a running dbstress serves, the keys listed in
docs/configuration.md are exactly those the configuration decoder knows, and
every relative link (and #anchor) of README.md and docs/*.md resolves."""

import json
import re
import urllib.request

import pytest
from dbstress_testing.live_endpoint import start_with_metrics
from dbstress_testing.paths import ROOT
from dbstress_testing.processes import log_bodies
from dbstress_tools import dbconf

DOCS = ROOT / "docs"
PAGES = [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines of a Markdown text outside fenced code blocks."""
    inside = False
    for line in text.splitlines():
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield line


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def name_table(page, header):
    """The rows of the one table of `page` whose header row starts with the
    cells `header`, keyed by the name in backticks that opens each row; the
    value is the row's cells after the header's."""
    lines = list(prose_lines(page.read_text()))
    starts = [i for i, l in enumerate(lines) if l.startswith("|") and cells(l)[: len(header)] == list(header)]
    assert len(starts) == 1, f"{page.name}: {len(starts)} tables headed {header}, want one"
    rows = {}
    for line in lines[starts[0] + 2 :]:
        if not line.startswith("|"):
            break
        row = cells(line)
        m = re.fullmatch(r"`([A-Za-z0-9_.]+)`", row[0])
        assert m, f"{page.name}: a row of the {header[0]} table does not open with one name in backticks: {line}"
        assert m[1] not in rows, f"{page.name}: {m[1]} listed twice"
        rows[m[1]] = row[1:]
    assert rows, f"{page.name}: the {header[0]} table is empty"
    return rows


# ---- the metrics page against a running dbstress ----


def served_families(text):
    """{family: (type, {label: {values}})} of an exposition, read by the
    Prometheus client's parser. A counter's family is named as it is served
    (the parser drops its _total); `le` is the histograms' own label."""
    from prometheus_client.parser import text_string_to_metric_families

    families = {}
    for fam in text_string_to_metric_families(text):
        if fam.type == "counter":
            names = {s.name for s in fam.samples}
            assert len(names) == 1, (fam.name, names)
            (name,) = names
        else:
            name = fam.name
        labels = {}
        for s in fam.samples:
            for k, v in s.labels.items():
                if k != "le":
                    labels.setdefault(k, set()).add(v)
        families[name] = (fam.type, labels)
    return families


def documented_labels(cell):
    """`label`: `value`, `value`; `label`: ... as {label: {values}}."""
    labels = {}
    for part in filter(None, (p.strip() for p in cell.split(";"))):
        names = re.findall(r"`([^`]+)`", part)
        assert len(names) >= 2 and re.match(r"`[^`]+`:", part), f"labels cell not `label`: `value`, ...: {cell!r}"
        labels[names[0]] = set(names[1:])
    return labels


def test_metrics_page_lists_exactly_the_served_series(dbstress, mockup):
    documented = name_table(DOCS / "metrics.md", ("series", "type", "labels"))
    proc, port = start_with_metrics(dbstress, mockup.uri)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        served = served_families(r.read().decode())
    proc.kill()

    assert sorted(set(served) - set(documented)) == [], "served but not in docs/metrics.md"
    assert sorted(set(documented) - set(served)) == [], "in docs/metrics.md but not served"
    for name, (kind, labels) in served.items():
        doc_kind, doc_labels = documented[name][0], documented_labels(documented[name][1])
        assert (doc_kind, doc_labels) == (kind, labels), f"{name}: documented against served"


# ---- the configuration page against the decoder ----

DECODER = ROOT / "db" / "config.cpp"
ENTRY = re.compile(r'\{"([a-z_]+)", &\w+::\w+\}')


def decoder_keys(source):
    """The keys of the decoder's tables, dotted under their root key, read
    from its source; fails where the tables are not in the shape it reads."""
    consts = dict(re.findall(r'constexpr std::string_view (k\w+Key) = "([^"]+)";', source))
    roots = re.search(r"kRootKeys\[\] = \{([^}]*)\};", source)
    assert roots, "no kRootKeys table"
    root_consts = [c.strip() for c in roots[1].split(",")]
    table_of = dict(re.findall(r"DecodeRecord\(\s*v,\s*(k\w+Key),\s*(k\w+Fields),", source))
    tables = {}
    for name, body in re.findall(r"const Field<\w+> (k\w+Fields)\[\] = \{(.*?)\};", source, re.S):
        left = ENTRY.sub("", body)
        assert not left.strip(" \n,"), f'{name}: an entry not of the form {{"key", &Rec::Field}}: {left!r}'
        tables[name] = ENTRY.findall(body)
    assert sorted(table_of) == sorted(root_consts), ("root keys against the records decoded", table_of)
    assert sorted(table_of.values()) == sorted(tables), ("field tables against the records decoded", tables)
    keys = set()
    for const in root_consts:
        keys.add(consts[const])
        keys.update(f"{consts[const]}.{k}" for k in tables[table_of[const]])
    return keys


def mismatch_config(key):
    """A db.json that gives `key` (dotted) an array, a kind no key takes."""
    root, _, field = key.partition(".")
    return json.dumps({root: {field: []} if field else []})


def test_configuration_page_lists_exactly_the_decoders_keys(dbstress):
    documented = name_table(DOCS / "configuration.md", ("key", "type", "when absent"))
    known = decoder_keys(DECODER.read_text())
    assert sorted(known - set(documented)) == [], "decoded but not in docs/configuration.md"
    assert sorted(set(documented) - known) == [], "in docs/configuration.md but not decoded"

    # What the binary says of each key confirms the reading of the source,
    # and the type the page gives.
    wrong = []
    for key, row in documented.items():
        dbstress.write_config(mismatch_config(key))
        run = dbstress.run(timeout=20)
        want = f"[LoadConfig] parse fail  ./db.json , cannot decode array into {key} of type {row[0]}"
        lines = log_bodies(run.stderr)
        if run.returncode != 2 or lines != [want]:
            wrong.append((key, run.returncode, lines))
    assert wrong == [], "keys the binary does not decode with the documented type"


def test_the_tools_reading_knows_exactly_the_decoders_keys():
    # dbstress-verify --config and dbstress-config check read db.json by
    # their own table of keys (dbstress_tools.dbconf): the page's, which the
    # test above holds to the decoder's and the binary's.
    documented = name_table(DOCS / "configuration.md", ("key", "type", "when absent"))
    tools = {root: "object" for root in dbconf.ROOT_KEYS}
    tools |= {
        f"{root}.{key}": dbconf.TYPE_NAMES[kind]
        for root, (_, fields) in dbconf.RECORDS.items()
        for key, kind in fields.items()
    }
    assert tools == {key: row[0] for key, row in documented.items()}


def test_configuration_page_shows_the_example_as_it_is():
    """The page's example is examples/db.json, key for key, and that file
    holds every key of the table but the record's."""
    page = (DOCS / "configuration.md").read_text()
    section = page.split("\n## An example\n", 1)[1].split("\n## ", 1)[0]
    shown = re.search(r"^```json\n(.*?)^```$", section, re.S | re.M)[1]
    example = json.loads((ROOT / "examples" / "db.json").read_text())
    assert json.loads(shown) == example
    held = {f"{root}.{k}" for root, rec in example.items() for k in rec} | set(example)
    documented = name_table(DOCS / "configuration.md", ("key", "type", "when absent"))
    assert sorted(set(documented) - held) == ["acks_cfg", "acks_cfg.path"]


def test_failover_example_adds_up():
    """The drill's output shown in docs/failover.md, and the prose around it,
    give counts that fit together: each worker with an acknowledged write is
    lost, recreated, or wrote first after the restart, and each of the last
    two left one document."""
    page = (DOCS / "failover.md").read_text()
    shown = page.split("$ tools/dbstress-verify drill.acks", 1)[1].split("```", 1)[0]

    def n(rx):
        return int(re.search(rx, shown, re.M)[1])

    written, lost, recreated = n(r"^workers checked: \d+ \((\d+) with"), n(r"^lost: (\d+)$"), n(r"^recreated: (\d+)$")
    documents, unexpected = n(r": (\d+) documents$"), n(r"^unexpected: (\d+)$")
    assert documents == written - lost + unexpected
    prose = " ".join(page.split("An example", 1)[1].split("```", 1)[0].split())
    sums = re.search(r"\(\d+ \+ \d+ = (\d+), and \1 \+ (\d+) = (\d+) workers", prose)
    assert sums, "the prose does not add the counts up"
    before, after, total = map(int, sums.group(1, 2, 3))
    assert f"({lost} + {recreated} = {before}," in prose
    assert (before, after, total) == (lost + recreated, written - lost - recreated, written)
    assert f"{documents} documents were on the new server: {recreated} of" in prose
    assert f"and {after} of workers whose first write came after the restart" in prose


# ---- links ----

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE_SPAN = re.compile(r"(`+).+?\1")


def anchors(text):
    """The #anchors GitHub gives the headings of a Markdown text."""
    seen, out = {}, set()
    for line in prose_lines(text):
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m[1]).replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def broken_links(page, root):
    """(target, reason) for each relative link of `page` that does not
    resolve inside `root`."""
    broken = []
    for line in prose_lines(page.read_text()):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # a URL with a scheme
            path, _, anchor = target.partition("#")
            dest = (page.parent / path).resolve() if path else page
            if not dest.is_relative_to(root.resolve()):
                broken.append((target, "outside the repository"))
            elif not dest.exists():
                broken.append((target, "no such file"))
            elif anchor and dest.suffix == ".md" and anchor not in anchors(dest.read_text()):
                broken.append((target, "no such heading"))
    return broken


def test_every_relative_link_resolves():
    broken = {p.relative_to(ROOT).as_posix(): broken_links(p, ROOT) for p in PAGES}
    assert {p: b for p, b in broken.items() if b} == {}


def test_every_docs_page_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text()
    linked = {(ROOT / t.partition("#")[0]).resolve() for t in LINK.findall(readme)}
    assert [p.name for p in PAGES[1:] if p.resolve() not in linked] == []


@pytest.mark.parametrize(
    "text, want",
    [
        ("[a](b.md) and ![p](pic.png)", [("b.md", "no such file"), ("pic.png", "no such file")]),
        (
            "[a](other.md#nowhere) [b](other.md#the-part-1) [c](other.md#the-part-2) [d](other.md#a-b_c-d)",
            [("other.md#nowhere", "no such heading"), ("other.md#the-part-2", "no such heading")],
        ),
        ("# Top\n[a](#top) [b](#bottom)", [("#bottom", "no such heading")]),
        ("`[a](gone.md)` and\n```\n[b](gone.md)\n```\n[c](https://example.org/gone)", []),
        ("[a](../../outside.md)", [("../../outside.md", "outside the repository")]),
    ],
    ids=["missing-files", "missing-heading", "same-page-anchor", "code-and-urls-skipped", "outside"],
)
def test_link_check_finds_what_is_broken(tmp_path, text, want):
    (tmp_path / "docs").mkdir()
    page = tmp_path / "docs" / "page.md"
    page.write_text(text)
    (tmp_path / "docs" / "other.md").write_text("# The part\n## The part\n### A `b_c` (d)\n")
    assert broken_links(page, tmp_path) == want

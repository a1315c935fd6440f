"""Each figure named once: every name that --threshold takes, the summary
JSON holds, compare sets side by side, the report's CSV heads and the docs'
tables and manual page list is a figure of the catalogue (figures.py). The
readers of the docs are tried on small texts of their own first, so that a
reader that finds nothing cannot pass. Also the threshold's numbers, which
are bounded, and values below the histograms' first bound, judged soundly."""

import json
import math
import re
import types
from pathlib import Path

import pytest

from dbstress_watch import cli, compare, figures, report, results, thresholds, view
from dbstress_watch.instances import Row, Whole
from dbstress_watch.summary import Summary
from dbstress_watch.units import Below, fmt_duration
from dbstress_watch.verdict import Judge

from intervals import interval

ROOT = Path(__file__).resolve().parents[4]

# The fields of a phase that are not figures: where and how long it was.
PHASE_FIELDS = {
    "from_s",
    "to_s",
    "seconds",
    "intervals",
    "workers_from",
    "workers_started",
    "workers_target",
    "failed_by_kind",
}
# The columns of the CSV that only an interval has.
INTERVAL_COLUMNS = {
    "t_s",
    "time",
    "workers_started",
    "workers_target",
    "succeeded_per_s",
    "succeeded_total",
    "failed_total",
    "in_flight",
    "pool_threads",
    "cpu_percent",
}
# The plain line's fields that only an interval has.
INTERVAL_FIELDS = {"workers", "eta", "ok/s", "failed/s", "in_flight", "pool_threads", "cpu"}
# A family's placeholders in the docs, and a member to look each up by.
MEMBERS = {"N": "99.9", "KIND": "network"}


def unknown(names):
    """The names (with the docs' placeholders N and KIND) that are no
    figure of the catalogue."""
    out = []
    for name in names:
        member = re.sub(r"N\b|KIND", lambda m: MEMBERS[m[0]], name)
        if figures.lookup(member) is None:
            out.append(name)
    return out


def undocumented(listed):
    """The figures of the summary that no name of `listed` (a family's
    name with its placeholders covers its members) stands for."""
    patterns = [re.sub(r"N\b", r"\\d+(?:\\.\\d+)?", re.sub("KIND", "[a-z_]+", re.escape(n))) for n in listed]
    return [f.name for f in figures.SUMMARY if not any(re.fullmatch(p, f.name) for p in patterns)]


def table_names(text, header):
    """The names in backticks of the first cell of each row of the table
    whose header row starts with `header`."""
    lines = text.splitlines()
    start = next(i for i, ln in enumerate(lines) if ln.startswith(f"| {header} |"))
    names = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        names += re.findall(r"`([A-Za-z0-9_.]+)`", line.split("|")[1])
    return names


def row_names(text, header, field):
    """The names in backticks of the second cell of the row `field` of the
    table headed `header`."""
    lines = text.splitlines()
    start = next(i for i, ln in enumerate(lines) if ln.startswith(f"| {header} |"))
    for line in lines[start + 2 :]:
        cells = line.split("|")
        if f"`{field}`" in cells[1]:
            return re.findall(r"`([A-Za-z0-9_.]+)`", cells[2])
    raise AssertionError(f"no row {field}")


def compare_names(text):
    """The figures the compare section of watching.md names in backticks
    before its first example."""
    part = text[text.index("**Compare with a baseline.**") :]
    part = part[: part.index("```")]
    return re.findall(r"`([a-z][a-z0-9_]*)`", part)


def man_names(text):
    """The figures of the manual page's THRESHOLDS figure item and of its
    COMPARE list."""
    figure = text[text.index("_figure_\n\tWrite durations") : text.index("A bad expression")]
    names = re.findall(r"\*([a-zA-Z][A-Za-z0-9\\_.]*)\*", figure)
    listed = text[text.index("beyond its tolerance: ") : text.index(". The two phases")]
    names += re.findall(r"[a-z][a-z0-9\\_]*[a-z0-9]", listed.removeprefix("beyond its tolerance: "))
    return [n.replace("\\_", "_") for n in names if n not in ("and", "worse", "down")]


@pytest.mark.parametrize(
    "reader,text,want",
    [
        (
            lambda t: table_names(t, "figure"),
            "x\n| figure | what |\n| --- | --- |\n| `pN`, `max` | a |\n| `failed_KIND_rate` | b |\n\nafter | `no` |",
            ["pN", "max", "failed_KIND_rate"],
        ),
        (
            lambda t: row_names(t, "field", "phases"),
            "| field | what |\n| --- | --- |\n| `schema` | `x` |\n| `phases` | `from_s`, the figures `p99`, `rss` |",
            ["from_s", "p99", "rss"],
        ),
        (
            compare_names,
            "**Compare with a baseline.** by name: `p99`, `failed`.\n```sh\n`later`\n```",
            ["p99", "failed"],
        ),
        (
            man_names,
            "_figure_\n\tWrite durations *pN* and *max*; *call\\_pN*.\nA bad expression\n"
            "beyond its tolerance: p50, failed\\_rate and pace (worse down), rss. The two phases",
            ["pN", "max", "call_pN", "p50", "failed_rate", "pace", "rss"],
        ),
    ],
)
def test_the_readers_of_the_docs_find_the_names(reader, text, want):
    assert reader(text) == want


@pytest.mark.parametrize(
    "names,want",
    [
        (["p99", "call_pN", "wait_max", "failed_KIND_ratio", "rss", "bunching"], []),
        (
            ["p99_s", "peak_threads", "failed_per_s", "busiest_10s_share", "failed_disk"],
            ["p99_s", "peak_threads", "failed_per_s", "busiest_10s_share", "failed_disk"],
        ),
    ],
)
def test_a_name_not_in_the_catalogue_is_found(names, want):
    assert unknown(names) == want


def test_a_figure_no_doc_lists_is_found():
    everything = [f.name for f in figures.SUMMARY]
    assert undocumented(everything) == [] and undocumented(["pN", "call_pN", "wait_pN"]) == [
        f.name for f in figures.SUMMARY if not re.fullmatch(r"(call_|wait_)?p[0-9]+", f.name)
    ]


def grammar_names():
    """The figures GRAMMAR lists, with their placeholders: each line of its
    FIGURE part that opens with names, up to two spaces."""
    part = thresholds.GRAMMAR[thresholds.GRAMMAR.index("FIGURE and its VALUE:") :]
    part = part[: part.index("A bad expression")]
    names = []
    for line in part.splitlines()[1:]:
        m = re.match(r"    ([a-zA-Z][^ ]*(?:, [a-zA-Z][^ ]*)*)(?:  |$)", line)
        if m:
            names += m[1].split(", ")
    return names


def an_interval():
    return interval(
        wall=1.7e9, succeeded_per_s=5, succeeded_total=10, writes=10, deltas=[(0.0005, 10.0), (math.inf, 10.0)]
    )


def a_document():
    iv = an_interval()
    summary = Summary()
    summary.add(Whole(iv=iv, rows=[Row("a", True, None, iv, 10)], up=1, down=0, full=0))
    judge = Judge([thresholds.parse("p99<1s")], summary, 30.0)
    seen = types.SimpleNamespace(seconds=2.0, ended_by="duration")
    return results.document(summary, judge.end(2.0, None, "duration", [iv]), "x", 1, seen, None)


def test_every_name_the_tool_uses_is_in_the_catalogue():
    doc = a_document()
    phase_keys = [k for k in doc["phases"]["run"] if k not in PHASE_FIELDS]
    assert len(phase_keys) == len(figures.SUMMARY)
    listed = grammar_names()
    assert {"pN", "call_pN", "wait_max", "failed_KIND_ratio", "pace", "rss", "waiting"} <= set(listed), listed
    used = {
        "--threshold": listed,
        "summary JSON": phase_keys,
        "compare": list(compare.NAMES) + [f.name for f in compare.COMPARED],
        "CSV": [c for c in report.COLUMNS if c not in INTERVAL_COLUMNS],
        "plain line": [
            k
            for k in re.findall(r"(?:^| )([a-z_/0-9]+)=", view.plain_line(an_interval(), 10.0))
            if k not in INTERVAL_FIELDS
        ],
    }
    assert {"p99", "bunching", "threads", "rss"} <= set(used["plain line"]), used["plain line"]
    assert {where: unknown(names) for where, names in used.items()} == {where: [] for where in used}
    # and each of them is the catalogue's own spelling: found, not made up
    for name in phase_keys:
        assert figures.lookup(name).name == name


def test_every_name_the_docs_list_is_in_the_catalogue():
    watching = (ROOT / "docs" / "watching.md").read_text()
    man = (ROOT / "docs" / "man" / "dbstress-watch.1.scd").read_text()
    listed = {
        "watching.md thresholds": table_names(watching, "figure"),
        "watching.md summary JSON": [
            n for n in row_names(watching, "field", "phases") if n not in PHASE_FIELDS | {"run", "ramp", "full", "null"}
        ],
        "watching.md compare": compare_names(watching),
        "dbstress-watch.1": man_names(man),
    }
    assert all(len(names) >= 8 for names in listed.values()), listed
    assert {where: unknown(names) for where, names in listed.items()} == {where: [] for where in listed}
    # The summary JSON's table lists every figure the summary holds, and
    # the thresholds' table and the manual page each figure a threshold
    # can name.
    assert set(listed["watching.md summary JSON"]) == {f.name for f in figures.SUMMARY}
    assert undocumented(listed["watching.md thresholds"]) == []
    assert undocumented(listed["dbstress-watch.1"]) == []
    assert undocumented(grammar_names()) == []


@pytest.mark.parametrize(
    "text",
    [
        "p99<1e400ms",  # overflows
        "p99<" + "9" * 400 + "ms",  # a 400-digit value
        "failed<1e99999999",  # an exponent that took minutes to raise 10 to
        "rss<" + "9" * 30 + "GiB",  # finite as written, beyond any limit in bytes
        "writes>1e19",
        "failed_rate<0." + "0" * 50 + "1",  # too long to be a value as written
    ],
)
def test_a_number_beyond_bounds_is_refused_at_the_start_in_one_line(text, capsys):
    with pytest.raises(thresholds.BadThreshold):
        thresholds.parse(text)
    with pytest.raises(SystemExit) as e:
        cli.parse_args(["--threshold", text])
    err = capsys.readouterr().err.strip().splitlines()
    assert e.value.code == 2 and "Traceback" not in err[-1] and "--threshold" in err[-1]


@pytest.mark.parametrize(
    "text,limit",
    [
        ("p99<1e-400ms", 0.0),
        ("writes<1e18", 1e18),
        ("rss<931322574GiB", 931322574 * (1 << 30)),
    ],
)
def test_a_number_within_bounds_is_taken(text, limit):
    assert thresholds.parse(text).limit == pytest.approx(limit)


@pytest.mark.parametrize(
    "text,value,holds",
    [
        # Below(0.5 ms): somewhere from 0 to 0.5 ms
        ("wait_p99<1ms", Below(0.0005), True),
        ("wait_p99<=0.5ms", Below(0.0005), True),
        ("wait_p99<0.3ms", Below(0.0005), None),  # the bucket cannot tell
        ("wait_p99<0.5ms", Below(0.0005), None),  # the bucket holds its bound
        ("wait_p99>=0.1ms", Below(0.0005), None),
        ("wait_p99>1ms", Below(0.0005), False),
        ("wait_p99<0ms", Below(0.0005), False),
        ("wait_p99>=0ms", Below(0.0005), True),
        ("wait_p99<0.3ms", 0.0004, False),  # a plain value is judged as it is
    ],
)
def test_a_duration_below_the_first_bound_is_judged_soundly(text, value, holds):
    assert thresholds.parse(text).holds(value) is holds


def test_below_the_first_bound_is_shown_and_kept_as_such():
    assert fmt_duration(Below(0.0005)) == "<0.5ms" and fmt_duration(0.000495) == "0.495ms"
    doc = a_document()
    run = doc["phases"]["run"]
    assert (run["p99"], run["p50"], run["max"]) == ("<0.0005", "<0.0005", 0.0005)
    assert results.shown("p99", run["p99"]) == "<0.5ms"
    row = next(v for label, v in results.phase_table(doc) if label == "p99")
    assert row[0] == "<0.5ms"
    # judged against 1 s, it holds
    assert doc["thresholds"][0]["verdict"] == "held" and doc["thresholds"][0]["value"] == "<0.0005"


def test_the_summary_json_is_strict(tmp_path):
    doc = a_document()
    path = tmp_path / "s.json"
    results.write_json(path, doc)

    def refuse(name):
        raise ValueError(name)

    assert json.loads(path.read_text(), parse_constant=refuse)["version"] == 2
    # a value strict JSON cannot hold is refused, not written
    doc["phases"]["run"]["writes"] = math.nan
    with pytest.raises(ValueError):
        results.write_json(tmp_path / "t.json", doc)

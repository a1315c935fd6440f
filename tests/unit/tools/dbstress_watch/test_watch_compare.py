"""dbstress-watch compare on hostile and on unlike summaries: what is not a
summary (not a regular file, too large, not strict JSON, too deep, a field
of the wrong type or range) is refused in one line with exit status 2,
never a traceback; two phases that do not cover the same span of the plan
are not compared (exit 2, saying why); a summary of version 1 is read by
its old names."""

import json
import os
from pathlib import Path

import pytest

from dbstress_watch import compare, results

SPAN = {"workers_from": 40, "workers_started": 100, "workers_target": 100}
GOOD = {"p99": 0.1, "writes_per_s": 10.0, "failed": 0, "failed_rate": 0.0, "pace": 1.0}


def doc(phases=None, **top):
    d = {
        "schema": results.SCHEMA,
        "version": 2,
        "source": "x",
        "phases": phases if phases is not None else {"run": {**SPAN, **GOOD}},
    }
    d.update(top)
    return d


def run(tmp_path, capsys, base, new, *args):
    """compare.main on two documents (or texts, or paths); (status, stdout,
    stderr)."""
    paths = []
    for i, d in enumerate((base, new)):
        if isinstance(d, Path):
            paths.append(str(d))
            continue
        p = tmp_path / f"{i}.json"
        p.write_text(d if isinstance(d, str) else json.dumps(d))
        paths.append(str(p))
    status = compare.main(paths + list(args))
    out = capsys.readouterr()
    return status, out.out, out.err


def with_run(**figs):
    return doc({"run": {**SPAN, **GOOD, **figs}})


@pytest.mark.parametrize(
    "new,said",
    [
        (
            '{"schema": "dbstress-watch-summary", "version": 2, "phases": {"run": {"writes_per_s": NaN}}}',
            "NaN is not a number of strict JSON",
        ),
        (
            '{"schema": "dbstress-watch-summary", "version": 2, "phases": {"run": {"p99": -Infinity}}}',
            "-Infinity is not a number of strict JSON",
        ),
        (with_run(p99=-0.1), "phases.run.p99: -0.1 is not a duration"),
        (with_run(p99="fast"), "phases.run.p99: 'fast' is not a duration"),
        (with_run(p99="<-1"), "phases.run.p99: '<-1' is not a duration"),
        (with_run(writes_per_s="12"), "phases.run.writes_per_s: '12' is not a number"),
        (with_run(failed=True), "phases.run.failed: True is not a number"),
        (with_run(failed_ratio=1.5), "phases.run.failed_ratio is 1.5, not a share from 0 to 1"),
        (with_run(pace={"x": 1}), "phases.run.pace: {'x': 1} is not a number"),
        (with_run(workers_from=-3), "phases.run.workers_from is -3, not a number of at least 0"),
        (doc(version=True), "a summary of version true"),
        (doc(version="2"), 'a summary of version "2"'),
        (doc(version=3), "a summary of version 3; this tool reads 1 and 2"),
        (doc(version=2.0), "a summary of version 2.0"),
        (doc({"run": [1, 2]}), "phases.run is [1, 2], not an object or null"),
        (doc({"run": "all"}), 'phases.run is "all", not an object or null'),
        (doc(source=["x"]), 'source is ["x"], not a text or null'),
        ({"schema": results.SCHEMA, "version": 2, "phases": []}, "is not a summary of dbstress-watch"),
        ("[" * 100_000 + "]" * 100_000, "nested too deep"),
        (
            '{"schema": "dbstress-watch-summary", "version": 2, "phases": {"run": ' + "[" * 5000 + "]" * 5000 + "}}",
            "nested too deep",
        ),
        ("\xff\xfe not text", "cannot read"),
        ("", "cannot read"),
    ],
)
def test_a_hostile_summary_is_refused_in_one_line(tmp_path, capsys, new, said):
    status, out, err = run(tmp_path, capsys, doc(), new)
    assert status == 2 and out == "", out
    assert len(err.splitlines()) == 1 and said in err and "Traceback" not in err, err


def special(tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)  # no writer: reading it would block for ever
        return path
    if kind == "sparse":
        path = tmp_path / "sparse.json"
        with open(path, "wb") as f:
            f.truncate(1 << 30)  # 1 GiB that takes no room
        return path
    return Path({"device": "/dev/zero", "directory": str(tmp_path), "missing": str(tmp_path / "none")}[kind])


@pytest.mark.parametrize(
    "kind,said",
    [
        ("fifo", "is not a regular file"),
        ("device", "is not a regular file"),
        ("directory", "is not a regular file"),
        ("sparse", "1073741824 bytes, more than a summary's 64 MiB"),
        ("missing", "cannot read"),
    ],
)
def test_only_a_regular_file_of_bounded_size_is_read(tmp_path, capsys, kind, said):
    status, out, err = run(tmp_path, capsys, doc(), special(tmp_path, kind))
    assert status == 2 and len(err.splitlines()) == 1 and said in err, err


V1_FULL = {
    "workers_started": 100,
    "workers_target": 100,
    "p99_s": 0.1,
    "writes_per_s": 10.0,
    "failed": 0,
    "failed_per_s": 0.0,
    "peak_resident_bytes": 1e8,
    "max_s": "+Inf",
}


@pytest.mark.parametrize(
    "base,new,args,status,said",
    [
        # two watches begun at different points of the ramp
        (
            doc({"run": {**SPAN, **GOOD}}),
            doc({"run": {**SPAN, "workers_from": 60, **GOOD, "writes_per_s": 8.0}}),
            [],
            2,
            "the whole run of the base covers from 40 to 100 of 100 workers started, of the new from 60 to 100",
        ),
        (
            doc({"run": {**SPAN, **GOOD}}),
            doc({"run": {**SPAN, "workers_started": 90, **GOOD}}),
            ["--phase", "run"],
            2,
            "not the same span of the plan",
        ),
        (
            doc({"full": {**SPAN, **GOOD}}),
            doc({"full": {**SPAN, "workers_target": 200, **GOOD}}),
            [],
            2,
            "the runs have different targets (100 and 200 workers)",
        ),
        # like with like: compared
        (doc({"run": {**SPAN, **GOOD}}), doc({"run": {**SPAN, **GOOD, "p99": 0.2}}), [], 1, "worse beyond"),
        (
            doc({"run": {**SPAN, **GOOD}, "full": {**SPAN, **GOOD}}),
            doc({"run": {**SPAN, "workers_from": 1, **GOOD}, "full": {**SPAN, "workers_from": 100, **GOOD}}),
            [],
            0,
            "compared at full strength",
        ),
        # version 1: read by its old names; only full strength can be shown alike
        (
            {**doc({"full": V1_FULL}), "version": 1},
            doc({"full": {**SPAN, **GOOD, "p99": 0.2, "max": "+Inf"}}),
            [],
            1,
            "worse beyond the tolerance: p99 (exit status 1)",
        ),
        ({**doc({"full": V1_FULL}), "version": 1}, {**doc({"full": V1_FULL}), "version": 1}, [], 0, "no figure worse"),
        (
            {**doc({"run": V1_FULL}), "version": 1},
            doc({"run": {**SPAN, **GOOD}}),
            [],
            2,
            "does not say how many workers had started when its whole run began",
        ),
    ],
)
def test_compare_only_like_with_like(tmp_path, capsys, base, new, args, status, said):
    got, out, err = run(tmp_path, capsys, base, new, *args)
    assert got == status and said in (out + err), out + err
    if status == 2:
        assert out == "" and len(err.splitlines()) == 1, out + err


def test_a_version_1_name_in_a_tolerance_is_told_its_new_one(capsys):
    with pytest.raises(SystemExit) as e:
        compare.parse_args(["a", "b", "--tolerance", "p99_s=25%"])
    assert e.value.code == 2 and "p99_s of version 1 is named p99" in capsys.readouterr().err


@pytest.mark.parametrize("text", ["nan%", "inf", "1e400%", "-5%", "1e7", "10 %%", "0x10"])
def test_a_tolerance_that_is_no_number_or_past_bounds_is_refused(capsys, text):
    with pytest.raises(SystemExit) as e:
        compare.parse_args(["a", "b", "--tolerance", text])
    assert e.value.code == 2 and "Traceback" not in capsys.readouterr().err

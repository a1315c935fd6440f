"""The verdict of a watch without endpoints: the threshold grammar (what it
takes, what it refuses and says), the figures of a scripted run's phases
(the ramp, full strength, the whole run) and each threshold judged on them
with the exit status, the grace for an instance down, a run cut short; the
summary's document and its text; compare's verdict on two documents; and
durations never in exponent form."""

import math
import types

import pytest

from dbstress_watch import compare, results, thresholds
from dbstress_watch.instances import Row, Whole
from dbstress_watch.units import fmt_duration
from dbstress_watch.summary import Summary
from dbstress_watch.verdict import Judge

from intervals import interval

INF = math.inf
BOUNDS = (0.01, 0.1, 0.25, 1.0, INF)


@pytest.mark.parametrize(
    "text,want",
    [
        ("p99<250ms", ("run", "p99", "<", 0.25, "duration")),
        ("failed_ratio<0.001", ("run", "failed_ratio", "<", 0.001, "share")),
        ("full:p99<100ms", ("full", "p99", "<", 0.1, "duration")),
        (" ramp : p99.9 <= 2.5s ", ("ramp", "p99.9", "<=", 2.5, "duration")),
        ("call_max<1500us", ("run", "call_max", "<", 0.0015, "duration")),
        ("wait_p50<5ms", ("run", "wait_p50", "<", 0.005, "duration")),
        ("failed_ratio<0.1%", ("run", "failed_ratio", "<", 0.001, "share")),
        ("failed_network_rate<=0.5/s", ("run", "failed_network_rate", "<=", 0.5, "rate")),
        ("failed_server_selection<1", ("run", "failed_server_selection", "<", 1, "count")),
        ("full:pace>=95%", ("full", "pace", ">=", 0.95, "share")),
        ("rss<2GiB", ("run", "rss", "<", 2 << 30, "bytes")),
        ("writes_per_s>1e2", ("run", "writes_per_s", ">", 100, "rate")),
    ],
)
def test_a_threshold_as_written(text, want):
    t = thresholds.parse(text)
    assert (t.phase, t.figure, t.op, t.limit, t.kind) == pytest.approx(want)


@pytest.mark.parametrize(
    "text,said",
    [
        ("p99<<250ms", "expected [full:|ramp:]FIGURE OP VALUE"),
        ("p99 250ms", "expected [full:|ramp:]FIGURE OP VALUE"),
        ("steady:p99<1s", "expected [full:|ramp:]FIGURE OP VALUE"),
        ("p99<250", "a duration needs its unit"),
        ("p100<1s", "no figure 'p100'"),
        ("p0<1s", "no figure 'p0'"),
        ("latency<1s", "no figure 'latency'"),
        ("failed_disk<1", "no figure 'failed_disk'"),
        ("failed_ratio<1ms", "a share"),
        ("rss<2G", "memory in B, kB"),
        ("failed<1%", "a count"),
        ("", "is not a threshold"),
    ],
)
def test_a_bad_threshold_says_what_was_expected(text, said):
    with pytest.raises(thresholds.BadThreshold) as e:
        thresholds.parse(text)
    assert said in str(e.value)


def iv(t, started, ok, failed=0, fast=None, slow=0, kind="network", rss=100e6, dt=2.0, share=None):
    """An interval ending at `t`: `ok` + `failed` writes, `slow` of them
    between 250 ms and 1 s and the rest within 10 ms."""
    total = ok + failed
    fast = total - slow if fast is None else fast
    cum = [fast, fast, fast, total, total]
    return interval(
        t,
        dt=dt,
        workers_started=started,
        workers_target=100,
        succeeded_per_s=ok / dt,
        failed_per_s=failed / dt,
        writes=total,
        p50=0.005,
        resident_bytes=rss,
        failed_by_kind={kind: failed / dt},
        deltas=list(zip(BOUNDS, cum)),
        busiest_10s_share=share,
    )


def one(i):
    return Whole(iv=i, rows=[Row("a", True, None, i, 100)], up=1, down=0, full=0)


# A ramp of 3 intervals (all writes fast), then full strength (2 of 100
# writes slow in each of 3 intervals, one of those failed).
RAMP = [iv(2, 40, 50), iv(4, 80, 50), iv(6, 100, 50)]
FULL = [iv(8, 100, 99, 1, slow=2), iv(10, 100, 99, 1, slow=2), iv(12, 100, 99, 1, slow=2)]


def judged(
    texts,
    wholes,
    watched=12.0,
    asked=None,
    ended_by="duration",
    failed_rounds=(),
    grace=30.0,
    abort=False,
    many=False,
    write_every=60.0,
):
    summary = Summary(many=many, write_every=write_every)
    judge = Judge([thresholds.parse(t) for t in texts], summary, grace, abort)
    for w in wholes:
        summary.add(w)
        judge.answered()
        judge.read(w)
    for at in failed_rounds:
        judge.failed_round(at)
    return judge, summary, judge.end(watched, asked, ended_by, wholes)


@pytest.mark.parametrize(
    "texts,outcome,verdicts",
    [
        # 6 slow writes of 450: p99 at rank 445.5 lies in (0.25, 1]; at full
        # strength 6 of 300: rank 297, in the same bucket
        (["p99<250ms"], "failed", ["crossed"]),
        (["p99<1s", "ramp:p99<=10ms", "ramp:failed<1"], "passed", ["held"] * 3),
        (["full:p99<100ms", "ramp:max<=10ms"], "failed", ["crossed", "held"]),
        # 3 failed of 450 writes, all network
        (["failed_ratio<0.001"], "failed", ["crossed"]),
        (
            ["failed_ratio<0.01", "failed_network<4", "failed_command<1", "full:failed_rate<=0.5"],
            "passed",
            ["held"] * 4,
        ),
        (["failed_network<3"], "failed", ["crossed"]),
        (["rss<100MB", "rss<=100MB"], "failed", ["crossed", "held"]),
        (["writes>=450", "writes_per_s>37.4"], "passed", ["held", "held"]),
        # nothing to take a figure from: not judged, unless another crossed
        (["wait_p99<1s"], "not judged", ["not judged"]),
        (["wait_p99<1s", "failed<1"], "failed", ["not judged", "crossed"]),
    ],
)
def test_thresholds_judged_on_the_phases(texts, outcome, verdicts):
    _, _, v = judged(texts, [one(i) for i in RAMP + FULL])
    assert v.outcome == outcome and [j.verdict for j in v.judged] == verdicts, [j.line() for j in v.judged]
    assert v.status == {"passed": 0, "failed": 1, "not judged": 2}[outcome]


def test_a_crossing_is_named_with_its_value_and_when_first():
    # A period of 1 s: full strength has lasted one at its first interval.
    _, summary, v = judged(["full:p99<100ms", "failed<2"], [one(i) for i in RAMP + FULL], write_every=1.0)
    p99, failed = v.judged
    assert summary.full_at == 6 and summary.phases["full"].intervals == 3
    assert p99.first_crossed_s == 8 and p99.value == pytest.approx(0.25 + 0.75 * (297 - 294) / 6)
    assert p99.line().startswith("p99 625ms at full strength; first crossed at 8.0 s (")
    assert (failed.first_crossed_s, failed.value) == (10, 3) and "first crossed at 10 s" in failed.line()


@pytest.mark.parametrize(
    "kwargs,reason",
    [
        (dict(wholes=[]), "the endpoint never answered"),
        (dict(asked=60, ended_by="interrupt"), "watched for 12 s of the 60 s asked (it was interrupted)"),
        (dict(asked=60, ended_by="process"), "(the watched process ended)"),
        (dict(failed_rounds=(100.0, 120.0, 131.0)), "the endpoint did not answer for 31 s, longer than the grace"),
    ],
)
# Without a threshold no figure is judged, but a run not watched as asked
# still does not pass.
@pytest.mark.parametrize("texts", [["p99<1s"], []], ids=["a threshold", "none"])
def test_a_run_that_cannot_be_judged(kwargs, reason, texts):
    args = dict(texts=texts, wholes=[one(i) for i in RAMP + FULL])
    args.update(kwargs)
    _, _, v = judged(**args)
    assert v.outcome == "not judged" and v.status == 2 and any(reason in str(r) for r in v.reasons), v.reasons


def test_without_thresholds_a_watched_run_is_not_judged():
    _, _, v = judged([], [one(i) for i in RAMP + FULL])
    assert (v.outcome, v.status, v.judged, v.reasons) == ("no thresholds", 0, [], [])


def many(i, b_up=True):
    rows = [Row("a", True, None, i, 100), Row("b", b_up, None if b_up else "refused", i if b_up else None, 100)]
    return Whole(iv=i, rows=rows, up=1 + b_up, down=1 - b_up, full=0)


def test_an_instance_down_beyond_the_grace_and_abort_on_fail():
    # b is down from 4 s (the interval that ended at 6 s began then) to 12 s
    wholes = [many(RAMP[0]), many(RAMP[1])] + [many(i, b_up=False) for i in RAMP[2:] + FULL]
    judge, summary, v = judged(["p99<1s"], wholes, grace=7.0, many=True)
    assert summary.instances["b"].longest_down_s == 8 and summary.instances["b"].down_s == 8
    assert v.outcome == "not judged" and [str(r) for r in v.reasons] == [
        "b was down for 8 s, longer than the grace of 7 s"
    ]
    _, _, v = judged(["p99<1s"], wholes, grace=8.0, many=True)
    assert v.outcome == "passed"
    # --abort-on-fail: ends at the round that made the run unjudgeable, or
    # that crossed a threshold
    judge, _, _ = judged(["p99<1s"], wholes, grace=7.0, many=True, abort=True)
    assert judge.stop_reason.startswith("b was down for 8 s")
    judge, _, _ = judged(["failed<1"], [one(i) for i in RAMP + FULL], abort=True)
    assert judge.stop_reason == ("threshold failed<1 crossed: failed 1; ending the watch (--abort-on-fail)")


def test_the_document_and_its_text():
    _, summary, v = judged(["p99<250ms", "full:failed_ratio<=0.01"], [one(i) for i in RAMP + FULL])
    seen = types.SimpleNamespace(seconds=12.0, ended_by="duration")
    doc = results.document(summary, v, "http://127.0.0.1:1/metrics", 1, seen, 12.0)
    assert (doc["schema"], doc["version"], doc["verdict"], doc["exit_status"]) == (
        "dbstress-watch-summary",
        2,
        "failed",
        1,
    )
    full = doc["phases"]["full"]
    assert (full["writes"], full["succeeded"], full["failed"], full["failed_by_kind"]["network"]) == (300, 297, 3, 3)
    assert full["max"] == 1.0 and doc["phases"]["ramp"]["max"] == 0.01 and doc["full_strength_at_s"] == 6
    # of the ramp, all within the first bucket: below its bound
    assert doc["phases"]["ramp"]["p99"] == "<0.01" and doc["phases"]["ramp"]["workers_from"] == 40
    assert [t["verdict"] for t in doc["thresholds"]] == ["crossed", "held"]
    out = results.text(doc)
    assert "verdict: FAILED: 1 of 2 thresholds crossed, exit status 1" in out
    assert "e+" not in out and "e-" not in out
    # p99 of the whole run: rank 445.5 of 450, 1.5 into the 6 in (0.25, 1];
    # of the ramp: 148.5 of 150 within 10 ms, the first bucket
    row = next(ln for ln in out.splitlines() if ln.strip().startswith("p99 "))
    assert row.split()[1:] == ["438ms", "<10ms", "625ms"]


SPAN = {"workers_from": 40, "workers_started": 100, "workers_target": 100}


def summary_doc(figs, version=2, phase="run", **span):
    """A summary document of one phase with the figures `figs`."""
    return {"schema": results.SCHEMA, "version": version, "source": "x", "phases": {phase: {**SPAN, **span, **figs}}}


@pytest.mark.parametrize(
    "base,new,tolerance,status,worse",
    [
        ({"p99": 0.100}, {"p99": 0.109}, [], 0, []),
        ({"p99": 0.100}, {"p99": 0.111}, [], 1, ["p99"]),
        ({"p99": 0.100}, {"p99": 0.140}, ["p99=50%"], 0, []),
        ({"p99": 0.100}, {"p99": 0.060}, [], 0, []),  # better
        ({"writes_per_s": 100.0}, {"writes_per_s": 80.0}, ["25%"], 0, []),
        ({"writes_per_s": 100.0}, {"writes_per_s": 80.0}, [], 1, ["writes_per_s"]),
        ({"failed": 0}, {"failed": 1}, ["1000%"], 1, ["failed"]),
        ({"max": 1.0}, {"max": "+Inf"}, [], 1, ["max"]),
        ({"pace": 0.99}, {"pace": None}, [], 0, []),  # missing: not judged
        # below the first bound in both: the same; from below it to above: worse
        ({"wait_p99": "<0.0005"}, {"wait_p99": "<0.0005"}, [], 0, []),
        ({"wait_p99": "<0.0005"}, {"wait_p99": 0.002}, [], 1, ["wait_p99"]),
    ],
)
def test_compare_flags_what_got_worse(base, new, tolerance, status, worse):
    args = compare.parse_args(["b.json", "n.json"] + [f"--tolerance={t}" for t in tolerance])
    lines, got = compare.compare(
        compare.summary_of(summary_doc(base), "b.json"), compare.summary_of(summary_doc(new), "n.json"), args
    )
    assert got == status, lines
    assert [ln.split()[0] for ln in lines if ln.endswith("WORSE")] == worse


@pytest.mark.parametrize(
    "seconds,text",
    [
        (0.00025, "0.25ms"),
        (0.00275, "2.75ms"),
        (0.945, "945ms"),
        (0.9996, "1s"),
        (2.5, "2.5s"),
        (60, "60s"),
        (19.8e3 / 1000, "19.8s"),
        (19.8e3, "5h30m"),
        (125, "2m05s"),
        (INF, ">60s"),
        (None, "-"),
    ],
)
def test_durations_as_a_person_reads_them(seconds, text):
    assert fmt_duration(seconds) == text


def paced(started, writes_per_interval, n=120, dt=2.0):
    """A run of n intervals: started(t) workers, writes(t) in the interval
    ending at t, each interval's busiest-10 s share 1.0."""
    return [
        one(iv(dt * (k + 1), started(dt * (k + 1)), writes_per_interval(dt * (k + 1)), dt=dt, share=1.0))
        for k in range(n)
    ]


def layers(started, period=60.0, dt=2.0):
    """The writes in the interval ending at t of workers that write once
    every `period` from one period after their start."""
    return lambda t: round(
        sum(started(t - k * period) - started(t - dt - k * period) for k in range(1, int(t // period) + 2))
    )


RAMP_1_PER_S = lambda t: max(0.0, min(float(int(t)), 200.0))  # noqa: E731


@pytest.mark.parametrize(
    "started,writes,want",
    [
        # a ramp of a worker a second from the start, each writing a minute
        # after its start and every minute after
        (RAMP_1_PER_S, layers(RAMP_1_PER_S), 1.0),
        # watched from the middle of a run at full strength: 600 workers spread
        # over the minute, 20 writes each 2 s
        (lambda t: 600.0, lambda t: 20, 1.0),
        (lambda t: 600.0, lambda t: 10, 0.5),
    ],
)
def test_pace_is_the_writes_against_those_due(started, writes, want):
    summary = Summary()
    for w in paced(started, writes):
        summary.add(w)
    assert summary.phases["run"].value("pace") == pytest.approx(want, abs=0.03)


def test_bunching_counts_from_a_minute_after_the_first_write():
    # Writes from 60 s on (the ramp's first minute has none); every
    # interval's share is 1.0: the first minute of writes is left out.
    summary = Summary()
    wholes = paced(RAMP_1_PER_S, layers(RAMP_1_PER_S), n=65)
    for w in wholes:
        summary.add(w)
        if w.iv.t < 120:
            assert summary.phases["run"].value("bunching") is None, w.iv.t
    assert summary.phases["run"].value("bunching") == 1.0

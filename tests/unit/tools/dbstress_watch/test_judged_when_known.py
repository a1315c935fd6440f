"""The watch's own arithmetic does not fail a run that held: a figure is
judged only once it can be known. Scripted runs of dbstress's plan (a
worker started every `gap` seconds, each writing once a period from one
period after its start), watched from some point of the ramp: the pace of a
run that kept the plan is 1 however late the watch began, and is unknown
before a whole period; while the watch goes, a rate, a share or a
percentile is not taken as crossed before its phase has lasted a period
with writes,
and --abort-on-fail does not end a healthy run; a count past an upper
limit is crossed at once."""

import math

import pytest

from dbstress_watch import thresholds
from dbstress_watch.instances import Row, Whole
from dbstress_watch.summary import Summary
from dbstress_watch.verdict import Judge

from intervals import interval

D = 0.003  # each write's duration: within the first bucket but for `slow`


def plan(workers, gap, every, watch_from, seconds, dt=2.0, late=1.0, failed_at=(), slow_at=(), slow=0.2):
    """The wholes of a run of `workers` started one every `gap` s, each
    writing every `every` s plus D (a fraction `late` of the writes due,
    spread evenly over them), read every `dt` s from `watch_from` s after dbstress started.
    `failed_at`: watch seconds of intervals with one failed write among
    them; `slow_at`: of intervals with one write of `slow` s."""
    period = every + D
    out = []
    due_so_far = made = 0
    for n in range(1, int(seconds / dt) + 1):
        a, b = watch_from + (n - 1) * dt, watch_from + n * dt
        writes = 0
        for i in range(workers):
            s = i * gap
            # write ends at s + k period, k >= 1, inside (a, b]
            writes += max(0, math.floor((b - s) / period)) - max(0, math.floor((a - s) / period))
        due_so_far += writes
        writes, made = math.floor(due_so_far * late + 1e-9) - made, math.floor(due_so_far * late + 1e-9)
        started = min(workers, math.floor(b / gap) + 1)
        t = n * dt
        failed = 1 if any(a - watch_from < x <= t for x in failed_at) and writes else 0
        slow_n = 1 if any(a - watch_from < x <= t for x in slow_at) and writes else 0
        fast = writes - slow_n
        deltas = [(0.005, fast), (0.25, writes), (math.inf, writes)]
        iv = interval(
            t,
            dt=dt,
            workers_started=started,
            workers_target=workers,
            succeeded_per_s=(writes - failed) / dt,
            failed_per_s=failed / dt,
            writes=writes,
            failed_by_kind={"network": failed / dt},
            deltas=deltas,
        )
        out.append(Whole(iv=iv, rows=[Row("a", True, None, iv, workers)], up=1, down=0, full=0))
    return out


def watched(texts, wholes, every=60.0, abort=False):
    summary = Summary(write_every=every)
    judge = Judge([thresholds.parse(t) for t in texts], summary, 30.0, abort)
    stopped_at = None
    for w in wholes:
        summary.add(w)
        judge.answered()
        judge.read(w)
        if judge.stop_reason and stopped_at is None:
            stopped_at = w.iv.t
            break
    seen = wholes if stopped_at is None else [w for w in wholes if w.iv.t <= stopped_at]
    return summary, judge, stopped_at, judge.end(seen[-1].iv.t, None, "duration", seen)


# A ramp of a worker a second to 300, each writing every 60 s: watched
# from 0.5 s, 3 s, 4 s or 30 s after dbstress began, or from full strength.
@pytest.mark.parametrize("watch_from", [0.5, 3.0, 4.0, 30.0, 400.0])
def test_the_pace_of_a_run_that_kept_the_plan_is_one_however_late_the_watch_began(watch_from):
    summary, judge, stopped_at, v = watched(
        ["pace>=0.95", "full:pace>=0.95", "ramp:pace>=0.95"] if watch_from < 100 else ["pace>=0.95"],
        plan(300, 1.0, 60.0, watch_from, 600),
        abort=True,
    )
    assert stopped_at is None, judge.stop_reason
    assert summary.phases["run"].value("pace") == pytest.approx(1.0, abs=0.02)
    assert v.outcome == "passed", [j.line() for j in v.judged]
    assert all("first crossed" not in j.line() for j in v.judged), [j.line() for j in v.judged]


@pytest.mark.parametrize("late,outcome", [(0.9, "failed"), (0.5, "failed"), (1.0, "passed")])
def test_a_run_off_the_plan_is_off_pace(late, outcome):
    summary, _, _, v = watched(["pace>=0.95"], plan(300, 1.0, 60.0, 3.0, 600, late=late))
    assert summary.phases["run"].value("pace") == pytest.approx(late, abs=0.03)
    assert v.outcome == outcome


def test_the_pace_is_unknown_before_a_whole_period():
    wholes = plan(300, 1.0, 60.0, 4.0, 58)
    summary, judge, stopped_at, v = watched(["pace>=0.95"], wholes, abort=True)
    assert stopped_at is None and summary.phases["run"].value("pace") is None
    assert v.outcome == "not judged" and "not known before a whole period" in v.judged[0].line()


@pytest.mark.parametrize(
    "texts,kw,stopped_at,outcome",
    [
        # the first write (at 58 s of the watch, 61 s of the run) of 600 s
        # failed: the rate and the share over the first seconds with writes are
        # not the run's
        (["failed_rate<0.1", "failed_ratio<0.02"], dict(failed_at=[58.0]), None, "passed"),
        # a slow first write (a new connection): p99 over the first writes
        (["p99<100ms"], dict(slow_at=[58.0]), None, "passed"),
        # a count past an upper limit stays past it: crossed at once
        (["failed<1"], dict(failed_at=[62.0]), 62.0, "failed"),
        # a lower limit on a count can still be reached: judged at the end
        (["writes>1000", "succeeded>=1000"], {}, None, "passed"),
        # a rate crossed before its phase has lasted a period of writes (from
        # 58 s on) is crossed then, at 118 s
        (["failed_rate<0.001"], dict(failed_at=[100.0 + 2 * k for k in range(100)]), 118.0, "failed"),
    ],
)
def test_a_figure_is_judged_as_the_watch_goes_only_once_it_can_be_known(texts, kw, stopped_at, outcome):
    wholes = plan(300, 1.0, 60.0, 3.0, 600, **kw)
    first = next(w.iv for w in wholes if w.iv.writes)
    failed_first = 1 if kw.get("failed_at") == [58.0] else 0
    assert (first.t, first.writes, first.failed_per_s * first.dt) == (58.0, 1, failed_first)
    _, judge, got, v = watched(texts, wholes, abort=True)
    assert got == stopped_at, judge.stop_reason
    assert v.outcome == outcome, [j.line() for j in v.judged]


def generated_plans(seed, n):
    """n plans drawn from `seed`: (workers, gap, every, watch_from, dt,
    seconds)."""
    import random

    rnd = random.Random(seed)
    for _ in range(n):
        every = rnd.choice([5.0, 10.0, 30.0, 60.0])
        yield (
            rnd.randint(1, 60),
            rnd.uniform(0.05, 3.0),
            every,
            rnd.uniform(0.0, 4 * every),
            rnd.choice([0.5, 1.0, 2.0, 5.0]),
            rnd.uniform(1.0, 8.0) * every,
        )


@pytest.mark.parametrize("seed", range(4))
def test_generated_runs_the_pace_never_fails_when_kept_nor_passes_when_not(seed):
    # 50 plans a seed: a run that kept the plan is never crossed, while
    # the watch goes or at the end; one that wrote 70 % of its writes due is
    # never passed once three periods of writes were seen.
    checked = 0
    for workers, gap, every, watch_from, dt, seconds in generated_plans(seed, 50):
        case = (workers, gap, every, watch_from, dt, seconds)
        _, judge, stopped_at, v = watched(
            ["pace>=0.99", "full:pace>=0.99", "ramp:pace>=0.99"],
            plan(workers, gap, every, watch_from, seconds, dt=dt),
            every=every,
            abort=True,
        )
        assert stopped_at is None and v.outcome != "failed", (case, judge.stop_reason, [j.line() for j in v.judged])
        summary, _, _, v = watched(
            ["pace>=0.95"], plan(workers, gap, every, watch_from, seconds, dt=dt, late=0.7), every=every
        )
        pace = summary.phases["run"].value("pace")
        if (
            pace is not None
            and summary.phases["run"].end - watch_from > 0
            and workers >= 10
            and seconds - max(0.0, every - watch_from) >= 3 * every
        ):
            assert v.outcome != "passed", (case, float(pace), pace.low, pace.high)
            checked += 1
    assert checked >= 10, checked  # the late runs judged are enough to tell


@pytest.mark.parametrize(
    "texts", [["failed<1"], ["rss<2GB", "threads<100"], ["writes>=0", "failed_ratio<0.01"], ["full:failed<1"]]
)
def test_a_phase_without_writes_is_not_judged(texts):
    # watched for 40 s of a ramp whose first writes come at 60 s
    _, _, _, v = watched(texts, plan(300, 0.1, 60.0, 3.0, 40))
    assert v.outcome == "not judged" and v.status == 2
    assert all(j.verdict == "not judged" for j in v.judged), [j.line() for j in v.judged]
    assert "no writes in the" in v.judged[0].line()

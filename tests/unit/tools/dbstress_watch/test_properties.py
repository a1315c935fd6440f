"""Properties of the watch's exposition parser and of its verdict, over
generated cases (hypothesis): the parser, given any page (a sound one with
any values, or one broken anywhere), gives a snapshot of the shape the
figures are read from or a ScrapeError, never another exception; and for
any sequence of scrapes (writes, failed writes, restarts, pages served
again, rounds that failed; of one endpoint or of many instances), the
watch counts exactly the increases it saw, and its verdict never says
"held" when writes failed or when no write was seen."""

import math

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from dbstress_watch import thresholds
from dbstress_watch.instances import Fleet, Reading
from dbstress_watch.scrape import REQUIRED_SERIES, ScrapeError, parse
from dbstress_watch.summary import Summary
from dbstress_watch.verdict import Judge
from exposition import BOUNDS, page
from scripted import watched

# No example database in the tree: a failing case is printed whole (Falsifying example).
CASES = settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])

counts = st.integers(min_value=0, max_value=10**6)


@CASES
@given(
    per_bucket=st.lists(st.integers(0, 1000), min_size=len(BOUNDS), max_size=len(BOUNDS)),
    failed_share=st.floats(0, 1),
    started=counts,
    cpu=st.floats(0, 1e6),
    start=st.floats(0, 2e9),
)
def test_a_sound_page_is_read_as_written(per_bucket, failed_share, started, cpu, start):
    total = sum(per_bucket)
    failed = int(total * failed_share)
    snap = parse(page(ok=total - failed, failed=failed, per_bucket=per_bucket, started=started, cpu=cpu, start=start))
    assert snap.get("dbstress_writes_total", outcome="failed") == failed
    assert snap.get("dbstress_writes_total", outcome="succeeded") == total - failed
    cum = [c for _, c in snap.buckets("dbstress_write_duration_seconds")]
    assert cum[-1] == total and cum == sorted(cum)
    assert snap.get("dbstress_workers_started") == started


NUMBERS = st.sampled_from(["NaN", "+Inf", "-Inf", "-1", "1e400", "0", "7", "1e-320", "0x10", "", "1_0", "٣"])
LINE_EDITS = st.one_of(
    st.tuples(st.just("drop"), st.integers(0, 40)),
    st.tuples(st.just("twice"), st.integers(0, 40)),
    st.tuples(st.just("value"), st.integers(0, 40), NUMBERS),
    st.tuples(
        st.just("label"),
        st.integers(0, 40),
        st.sampled_from(['shard="a"', 'le="2"', 'outcome="x"', "x", 'le="nan"', 'le="+Inf"']),
    ),
    st.tuples(st.just("text"), st.integers(0, 40), st.text(max_size=20)),
)


def _edit(text, edits):
    lines = text.split("\n")
    for edit in edits:
        i = edit[1] % len(lines)
        if edit[0] == "drop":
            del lines[i]
        elif edit[0] == "twice":
            lines.insert(i, lines[i])
        elif edit[0] == "value" and " " in lines[i] and not lines[i].startswith("#"):
            lines[i] = lines[i].rsplit(" ", 1)[0] + " " + edit[2]
        elif edit[0] == "label" and "{" in lines[i]:
            lines[i] = lines[i].replace("{", "{" + edit[2] + ",", 1)
        elif edit[0] == "text":
            lines[i] = lines[i][: len(lines[i]) // 2] + edit[2] + lines[i][len(lines[i]) // 2 :]
        if not lines:
            lines = [""]
    return "\n".join(lines)


@CASES
@given(ok=st.integers(0, 1000), failed=st.integers(0, 50), edits=st.lists(LINE_EDITS, min_size=1, max_size=4))
def test_a_broken_page_is_refused_or_read_whole_never_a_traceback(ok, failed, edits):
    text = _edit(page(ok=ok, failed=failed), edits)
    try:
        snap = parse(text)
    except ScrapeError as e:
        assert str(e)  # the user's message
        return
    # Read: then it is of the shape the figures come from.
    for key in REQUIRED_SERIES:
        assert key in snap.values
    for (name, labels), v in snap.values.items():
        assert math.isfinite(v) and v >= 0, (name, v)
        assert all(k in ("outcome", "kind", "le") for k, _ in labels)
    cum = [c for _, c in snap.buckets("dbstress_write_duration_seconds")]
    assert cum == sorted(cum) and math.isinf(snap.buckets("dbstress_write_duration_seconds")[-1][0])
    writes = sum(snap.get("dbstress_writes_total", outcome=o) for o in ("succeeded", "failed"))
    assert abs(cum[-1] - writes) <= max(1, writes / 1000) + (snap.get("dbstress_writes_in_flight") or 0)


STEP = st.tuples(
    st.sampled_from(["write", "write", "write", "restart", "again", "no answer"]), st.integers(0, 30), st.integers(0, 3)
)


class Process:
    """The endpoint's process: its counters, restarted on demand; the pages
    it serves."""

    def __init__(self):
        self.start, self.ok, self.failed = 1.0, 0, 0

    def step(self, kind, ok, failed):
        if kind == "restart":
            self.start, self.ok, self.failed = self.start + 100.0, 0, 0
        if kind != "again":
            self.ok, self.failed = self.ok + ok, self.failed + failed
        return page(ok=self.ok, failed=self.failed, start=self.start, cpu=self.start + self.ok + self.failed)


def seen(served):
    """The writes and failed writes a watch can see in the pages served
    (start time, succeeded, failed), as increase() counts them: between two
    pages of one process their difference, after a restart the new
    process's whole count."""
    ok = failed = 0
    for prev, cur in zip(served, served[1:]):
        if prev is None or cur is None:
            continue
        same = cur[0] == prev[0] and cur[1] >= prev[1] and cur[2] >= prev[2]
        ok += cur[1] - prev[1] if same else cur[1]
        failed += cur[2] - prev[2] if same else cur[2]
    return ok, failed


def _answered(states):
    """The pages the watch read, each after the one before it that it read."""
    out = [s for s in states if s is not None]
    return out


def assert_judged_on_what_was_seen(v, ok, failed):
    """The verdict `v` of `failed<1` first, on a run seen to make `ok` and
    `failed` writes: crossed by any failure, never held on no writes, and
    passed only on writes without a failure."""
    verdicts = [j.verdict for j in v.judged]
    if failed:
        assert verdicts[0] == "crossed" and v.outcome == "failed"
    if ok + failed == 0:
        assert "held" not in verdicts and v.outcome != "passed"
    if v.outcome == "passed":
        assert failed == 0 and ok > 0


@CASES
@given(steps=st.lists(STEP, min_size=1, max_size=12))
def test_one_endpoint_the_verdict_never_holds_what_it_did_not_see(steps):
    proc, pages, states = Process(), [], []
    for kind, ok, failed in steps:
        text = proc.step(kind, ok, failed)
        answered = kind != "no answer"
        pages.append(text if answered else None)
        states.append((proc.start, proc.ok, proc.failed) if answered else None)
    ok, failed = seen(_answered(states))
    v, summary, _ = watched(pages, ("failed<1", "p99<1s"))
    run = summary.phases["run"]
    assert (run.succeeded, run.failed) == (ok, failed), steps
    assert_judged_on_what_was_seen(v, ok, failed)


INSTANCE_STEP = st.tuples(
    st.sampled_from(["write", "write", "restart", "same sample", "down"]), st.integers(0, 30), st.integers(0, 3)
)


@CASES
@given(
    rounds=st.lists(st.lists(INSTANCE_STEP, min_size=3, max_size=3), min_size=1, max_size=10),
    instances=st.integers(1, 3),
)
def test_many_instances_the_verdict_never_holds_what_it_did_not_see(rounds, instances):
    procs = [Process() for _ in range(instances)]
    stamps = [0.0] * instances
    last = [None] * instances  # per instance, the last sample read: (text, (time, start, ok, failed))
    served = [[] for _ in range(instances)]  # per instance, the samples read (None: down)
    fleet, summary = Fleet(), Summary(many=True)
    judge = Judge([thresholds.parse("failed<1"), thresholds.parse("writes>0")], summary, 1e6)
    wholes = []
    for n, steps in enumerate(rounds):
        readings = []
        for i, (kind, ok, failed) in enumerate(steps[:instances]):
            name = f"i{i}"
            if kind == "down":
                procs[i].step("write", ok, failed)  # it writes while it is not read
                readings.append(Reading(key=name, name=name, error="did not answer within 2 s"))
                served[i].append(None)
                continue
            if kind == "same sample" and last[i] is not None:
                # Prometheus without a newer sample gives the last one again.
                text, sample = last[i]
            else:
                stamps[i] = n * 2.0
                text = procs[i].step("write" if kind == "same sample" else kind, ok, failed)
                sample = (stamps[i], procs[i].start, procs[i].ok, procs[i].failed)
                served[i].append(sample)
            last[i] = text, sample
            readings.append(Reading(key=name, name=name, snap=parse(text, at=sample[0], wall=1.7e9 + sample[0])))
        whole, _ = fleet.update(readings, n * 2.0, 1.7e9 + n * 2.0)
        judge.answered()
        if whole is not None:
            wholes.append(whole)
            summary.add(whole)
            judge.read(whole)
    ok = failed = 0
    for i, samples in enumerate(served):
        o, f = seen([s[1:] for s in samples if s is not None])
        ok, failed = ok + o, failed + f
        if f"i{i}" in summary.instances:  # each instance's own figures: its own increases
            own = summary.instances[f"i{i}"].phase
            assert (round(own.succeeded, 6), round(own.failed, 6)) == (o, f), (i, rounds)
    v = judge.end(len(rounds) * 2.0, None, "duration", wholes)
    run = summary.phases["run"]
    assert (round(run.succeeded, 6), round(run.failed, 6)) == (ok, failed), rounds
    assert_judged_on_what_was_seen(v, ok, failed)

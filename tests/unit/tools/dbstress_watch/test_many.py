"""Many instances as one run, without endpoints or processes: the
percentiles of the whole from the instances' summed buckets, the whole's
sums with an instance down or restarted, the order of the rows when they do
not all fit, and the endpoints file."""

import math

import pytest

from dbstress_watch.instances import Fleet, Reading, Row, worst_first
from dbstress_watch.scrape import Snapshot
from dbstress_watch.sources import parse_endpoints
from dbstress_watch.stats import quantile, sum_buckets
from dbstress_watch.units import Below

from intervals import NO_GAUGES, interval

INF = math.inf
LE = (0.01, 2.5, 5.0, 60.0, INF)


def cum(*counts, bounds=LE):
    return list(zip(bounds, counts))


@pytest.mark.parametrize(
    "lists,q,want",
    [
        # 100 writes within 10 ms and 96 + 4 between 2.5 and 5 s: rank 198 of
        # 200 is half-way through (2.5, 5], which is neither instance's own p99
        # (9.9 ms, 4.375 s) nor their mean
        ([cum(100, 100, 100, 100, 100), cum(96, 96, 100, 100, 100)], 0.99, 3.75),
        # rank 100 of 196 within the first bucket: below its bound, no more
        ([cum(100, 100, 100, 100, 100), cum(96, 96, 100, 100, 100)], 0.5, Below(0.01)),
        # an instance without writes changes nothing
        ([cum(0, 0, 0, 0, 0), cum(96, 96, 100, 100, 100)], 0.99, 2.5 + 2.5 * 3 / 4),
        ([cum(0, 0, 0, 0, 0), []], 0.5, None),
        ([], 0.99, None),
        # three instances, one bucket each: the median is the middle one's
        ([cum(10, 10, 10, 10, 10), cum(0, 10, 10, 10, 10), cum(0, 0, 10, 10, 10)], 0.5, 0.01 + 2.49 * 5 / 10),
        # one slow instance beyond the last bound: the whole's p99 is that bound
        ([cum(98, 98, 98, 98, 98), cum(0, 0, 0, 0, 2)], 0.99, 60.0),
        # an instance with fewer bounds counts at its nearest bound below
        ([cum(10, 10, 10, 10, 10), cum(0, 10, 10, bounds=(0.01, 5.0, INF))], 0.75, 2.5 + 2.5 * 5 / 10),
    ],
)
def test_percentile_of_the_whole_from_summed_buckets(lists, q, want):
    got = quantile(q, sum_buckets(lists))
    assert (got is None) if want is None else got == pytest.approx(want, rel=1e-12)
    assert isinstance(got, Below) == isinstance(want, Below)


def snap(at, ok, failed=0, started=8000, target=8000, slow=0, rss=100e6, start_time=1.0):
    """An instance's snapshot: `ok` + `failed` writes so far, `slow` of them
    between 2.5 and 5 s and the rest within 10 ms."""
    total = ok + failed
    values = {
        ("dbstress_workers_started", ()): started,
        ("dbstress_workers_target", ()): target,
        ("dbstress_writes_total", (("outcome", "succeeded"),)): ok,
        ("dbstress_writes_total", (("outcome", "failed"),)): failed,
        ("dbstress_write_failures_total", (("kind", "network"),)): failed,
        ("process_resident_memory_bytes", ()): rss,
        ("process_start_time_seconds", ()): start_time,
    }
    for le, c in zip(("0.01", "2.5", "5.0", "+Inf"), (total - slow, total - slow, total, total)):
        values[("dbstress_write_duration_seconds_bucket", (("le", le),))] = c
    return Snapshot(at=at, wall=1.7e9 + at, values=values)


def rounds(fleet, *readings_per_round):
    out = []
    for n, readings in enumerate(readings_per_round):
        whole, messages = fleet.update(readings, float(n * 2), 1.7e9 + n * 2)
        out.append((whole, messages))
    return out


def up(name, s):
    return Reading(key=name, name=name, snap=s)


def down(name, why="is not reachable (connection refused)"):
    return Reading(key=name, name=name, error=why)


def test_the_whole_sums_the_instances_and_counts_one_that_is_down():
    f = Fleet()
    (first, _), (r1, m1), (r2, m2), (r3, m3) = rounds(
        f,
        [up("a", snap(0, 1000)), up("b", snap(0, 500, started=4000)), up("c", snap(0, 0))],
        # 2 s: a +200 (10 slow), b +100 failed 20, c +50
        [up("a", snap(2, 1200, slow=10)), up("b", snap(2, 580, 20, started=4200)), up("c", snap(2, 50))],
        # c stops answering
        [up("a", snap(4, 1400, slow=10)), up("b", snap(4, 660, 40, started=4400)), down("c")],
        # and answers again: its interval spans the 4 s since it was last read
        [up("a", snap(6, 1600, slow=10)), up("b", snap(6, 740, 60, started=4600)), up("c", snap(6, 150))],
    )
    assert first is None
    w = r1.iv
    assert (r1.up, r1.down, r1.full) == (3, 0, 2)
    assert w.succeeded_per_s == pytest.approx((200 + 80 + 50) / 2) and w.failed_per_s == pytest.approx(10)
    assert w.failed_by_kind["network"] == pytest.approx(10)
    assert (w.succeeded_total, w.failed_total) == (1200 + 580 + 50, 20)
    assert (w.workers_started, w.workers_target) == (8000 + 4200 + 8000, 24000)
    assert w.resident_bytes == 300e6
    # 350 writes, 10 of them slow: rank 346.5 lies in (2.5, 5]
    assert w.writes == 350 and w.p99 == pytest.approx(2.5 + 2.5 * (346.5 - 340) / 10)

    w = r2.iv
    assert (r2.up, r2.down, r2.down_names) == (2, 1, ["c"])
    assert m2 == ["c is down: is not reachable (connection refused)"]
    assert w.succeeded_per_s == pytest.approx((200 + 80) / 2)  # c's share is gone
    assert w.workers_started == 8000 + 4400 and w.workers_target == 24000  # c's target stays
    # c's writes so far stay in the totals, as last seen; its memory goes
    assert (w.succeeded_total, w.failed_total, w.resident_bytes) == (1400 + 660 + 50, 40, 200e6)
    assert r2.last_seen_names == ["c"]
    row_c = [r for r in r2.rows if r.name == "c"][0]
    assert (row_c.up, row_c.iv, row_c.target, row_c.reason) == (
        False,
        None,
        8000,
        "is not reachable (connection refused)",
    )
    assert row_c.last.succeeded_total == 50
    assert m3 == ["c answers again"]
    row_c = [r for r in r3.rows if r.name == "c"][0]
    assert row_c.iv.succeeded_per_s == pytest.approx(100 / 4)
    # the whole counts each increase once, in the round it is seen: c's
    # 100 writes of its 4 s all count in this 2 s round, none are lost
    assert r3.iv.succeeded_per_s == pytest.approx((200 + 80 + 100) / 2)
    assert r3.iv.succeeded_total == 1600 + 740 + 150 and r3.last_seen_names == []  # counted once


def test_a_restarted_instance_starts_again_and_one_never_seen_is_named():
    f = Fleet()
    res = rounds(
        f,
        [up("a", snap(0, 1000)), down("b", "did not answer within 2 s")],
        [up("a", snap(2, 1100)), down("b", "did not answer within 2 s")],
        [up("a", snap(4, 20, start_time=99.0, started=10)), down("b", "answered HTTP 404 Not Found")],
    )
    assert res[0][1] == ["b is down: did not answer within 2 s"]
    assert res[1][1] == []  # told once while the reason stays
    whole, messages = res[2]
    assert messages == [
        "a: the counters went back: a new dbstress process; its writes so far count from "
        "zero (the earlier process's writes stay in the totals)",
        "b is down: answered HTTP 404 Not Found",
    ]
    # the new process's 20 writes at its first scrape are its increase (its
    # counters started from zero); the ended process's 1100 writes stay in
    # the total
    assert whole.iv.succeeded_per_s == pytest.approx(20 / 2) and whole.iv.workers_started == 10
    assert whole.iv.succeeded_total == 1100 + 20 and whole.rows[0].iv.succeeded_total == 1100 + 20
    assert (whole.up, whole.down, whole.down_names) == (1, 1, ["b"])
    assert whole.iv.workers_target == 8000  # b's target was never known
    assert whole.last_seen_names == []  # nor its writes


def test_an_instance_no_longer_listed_is_said_so():
    f = Fleet()
    res = rounds(f, [up("a", snap(0, 0)), up("b", snap(0, 0))], [up("a", snap(2, 10))])
    whole, messages = res[1]
    assert messages == ["b is no longer listed"] and [r.name for r in whole.rows] == ["a"]


def _row(name, is_up=True, failed=0.0, p99=None):
    iv = interval(
        0,
        wall=0,
        dt=2,
        workers_started=0,
        workers_target=8000,
        succeeded_per_s=1.0,
        failed_per_s=failed,
        p99=p99,
        **NO_GAUGES,
    )
    return Row(name, is_up, None if is_up else "down", iv if is_up else None)


def test_worst_first_down_then_failing_then_slow():
    rows = [
        _row("ok", p99=0.01),
        _row("slow", p99=2.0),
        _row("gone", is_up=False),
        _row("fails", failed=3.0),
        _row("beyond", p99=INF),
        _row("new"),
    ]
    assert [r.name for r in worst_first(rows)] == ["gone", "fails", "beyond", "slow", "ok", "new"]


@pytest.mark.parametrize(
    "text,want",
    [
        ("http://10.0.0.5:9464/metrics\n", [("http://10.0.0.5:9464/metrics", None)]),
        (
            "127.0.0.1:19464 dbstress-0-abcde\n127.0.0.1:19465/\n",
            [("http://127.0.0.1:19464/metrics", "dbstress-0-abcde"), ("http://127.0.0.1:19465/metrics", None)],
        ),
        ("# pods of the Job\n\n  http://h:1/other  # port-forward\n", [("http://h:1/other", None)]),
        ("", []),
    ],
)
def test_endpoints_file(text, want):
    assert parse_endpoints(text) == want

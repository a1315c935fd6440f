"""The figures of one interval between two scrapes: rates from counter
deltas, write duration percentiles from the histogram's bucket deltas, and
the gauges as read at the end of the interval. How they are shown is
units.py's; what a run's figures are, figures.py's."""

import math
from dataclasses import dataclass, field, replace

from .scrape import FAILURE_KINDS, Snapshot
from .units import Below

DURATION = "dbstress_write_duration_seconds"  # the whole write: slot wait and call
CALL_DURATION = "dbstress_write_call_duration_seconds"  # the client call alone
SLOT_WAIT = "dbstress_connection_wait_seconds"  # the wait for a connection, before the call


def bucket_deltas(before, after):
    """[(upper bound, cumulative count in the interval)] from two cumulative
    bucket lists; bounds only in `after` count from zero. A cumulative count
    that dips below the one beneath it (a scrape in the middle of a record)
    is raised to it, as Prometheus does."""
    old = dict(before)
    out, floor = [], 0.0
    for le, cum in after:
        d = max(cum - old.get(le, 0.0), floor)
        out.append((le, d))
        floor = d
    return out


def quantile(q, buckets):
    """The q-quantile (0 < q <= 1) of cumulative buckets, interpolated
    linearly inside its bucket from the bucket below's bound, as
    Prometheus' histogram_quantile does. In the first bucket, which holds
    everything from 0 to its bound, nothing is known but that bound: a
    Below (interpolating from 0 would make up a figure, 0.495ms of a
    0.5ms bucket with no wait at all). In the +Inf bucket it is the highest
    finite bound. None without observations."""
    if not buckets or buckets[-1][1] <= 0:
        return None
    total = buckets[-1][1]
    rank = q * total
    prev_le, prev_cum = 0.0, 0.0
    for le, cum in buckets:
        if cum >= rank and cum > prev_cum:
            if math.isinf(le):
                return prev_le
            if prev_cum == 0 and prev_le == 0.0:
                return Below(le)
            return prev_le + (le - prev_le) * (rank - prev_cum) / (cum - prev_cum)
        prev_le, prev_cum = le, cum
    return prev_le


def sum_buckets(lists):
    """One cumulative bucket list from several (the instances' bucket deltas
    of one interval): per bound, the sum of each list's cumulative count
    there, as Prometheus' sum by (le) does. A list without that bound counts
    what it holds at its nearest bound below (its counts are cumulative), so
    lists of different bounds still add up; empty lists add nothing."""
    bounds = sorted({le for buckets in lists for le, _ in buckets})
    out = []
    for le in bounds:
        total = 0.0
        for buckets in lists:
            below = 0.0
            for b, cum in buckets:
                if b > le:
                    break
                below = cum
            total += below
        out.append((le, total))
    return out


def highest(buckets):
    """The upper bound of the highest bucket that holds an observation (inf
    when it is the +Inf bucket); None without observations."""
    top, prev = None, 0.0
    for le, cum in buckets:
        if cum > prev:
            top = le
        prev = cum
    return top


@dataclass
class Interval:
    t: float  # seconds since the first scrape, at the end of the interval
    wall: float  # unix time at the end
    dt: float
    workers_started: float
    workers_target: float
    succeeded_per_s: float
    failed_per_s: float
    succeeded_total: float
    failed_total: float
    writes: float  # writes whose duration the interval's histogram holds
    p50: float | None
    p99: float | None
    max: float | None
    call_p99: float | None  # of the client call alone; None from an endpoint without it
    waiting: float | None
    in_flight: float | None
    pool_threads: float | None
    process_threads: float | None
    resident_bytes: float | None
    cpu_percent: float | None
    failed_by_kind: dict = field(default_factory=dict)  # kind -> per second
    # The interval's bucket deltas, from which the figures of many instances
    # together are taken (sum_buckets).
    deltas: list = field(default_factory=list, repr=False)
    call_deltas: list = field(default_factory=list, repr=False)
    wait_deltas: list = field(default_factory=list, repr=False)
    # The share of the last minute's writes that fell in its busiest 10 s
    # (about 1/6 when they are spread evenly); None before a minute is seen.
    busiest_10s_share: float | None = None


class CountersWentBack(Exception):
    """The counters are lower than at the previous scrape: a new process."""


class EarlierProcesses:
    """The writes of an endpoint's earlier processes: when the counters go
    back (a restart), the last snapshot of the process that ended is kept,
    so that the writes so far stay in the totals; writes that happened do
    not un-happen with their process."""

    def __init__(self):
        self.succeeded = 0.0
        self.failed = 0.0

    def ended(self, last_snap):
        """`last_snap` was the last snapshot of a process that has ended."""
        self.succeeded += _counter(last_snap, "dbstress_writes_total", outcome="succeeded")
        self.failed += _counter(last_snap, "dbstress_writes_total", outcome="failed")

    def add_to(self, iv):
        """`iv` with the earlier processes' writes in its totals."""
        if iv is None or not (self.succeeded or self.failed):
            return iv
        return replace(
            iv, succeeded_total=iv.succeeded_total + self.succeeded, failed_total=iv.failed_total + self.failed
        )


def gauges(snap):
    """The gauges of an interval as one snapshot reads them, by Interval
    field: the workers' (0 where the page has none) and the process's (None
    where it has none)."""
    return dict(
        workers_started=snap.get("dbstress_workers_started", 0.0),
        workers_target=snap.get("dbstress_workers_target", 0.0),
        waiting=snap.get("dbstress_writes_waiting"),
        in_flight=snap.get("dbstress_writes_in_flight"),
        pool_threads=snap.get("dbstress_pool_threads"),
        process_threads=snap.get("process_threads"),
        resident_bytes=snap.get("process_resident_memory_bytes"),
    )


def _counter(snap, name, **labels):
    return snap.get(name, 0.0, **labels)


def interval(before, after, origin):
    """The figures between two snapshots; `origin` is the monotonic time of
    the first scrape. Raises CountersWentBack after a restart."""
    dt = after.at - before.at
    if dt <= 0:
        raise ValueError("snapshots out of order")
    start_a = after.get("process_start_time_seconds")
    start_b = before.get("process_start_time_seconds")
    ok_a, ok_b = (_counter(s, "dbstress_writes_total", outcome="succeeded") for s in (after, before))
    bad_a, bad_b = (_counter(s, "dbstress_writes_total", outcome="failed") for s in (after, before))
    if ok_a < ok_b or bad_a < bad_b or (start_a is not None and start_b is not None and start_a != start_b):
        raise CountersWentBack()
    deltas = bucket_deltas(before.buckets(DURATION), after.buckets(DURATION))
    call_deltas = bucket_deltas(before.buckets(CALL_DURATION), after.buckets(CALL_DURATION))
    wait_deltas = bucket_deltas(before.buckets(SLOT_WAIT), after.buckets(SLOT_WAIT))
    cpu_a, cpu_b = after.get("process_cpu_seconds_total"), before.get("process_cpu_seconds_total")
    cpu = None if cpu_a is None or cpu_b is None else max(cpu_a - cpu_b, 0.0) / dt * 100.0
    kinds = {}
    for kind in FAILURE_KINDS:
        a = _counter(after, "dbstress_write_failures_total", kind=kind)
        b = _counter(before, "dbstress_write_failures_total", kind=kind)
        kinds[kind] = max(a - b, 0.0) / dt
    return Interval(
        t=after.at - origin,
        wall=after.wall,
        dt=dt,
        succeeded_per_s=(ok_a - ok_b) / dt,
        failed_per_s=(bad_a - bad_b) / dt,
        succeeded_total=ok_a,
        failed_total=bad_a,
        writes=deltas[-1][1] if deltas else 0.0,
        p50=quantile(0.5, deltas),
        p99=quantile(0.99, deltas),
        max=highest(deltas),
        call_p99=quantile(0.99, call_deltas),
        cpu_percent=cpu,
        failed_by_kind=kinds,
        deltas=deltas,
        call_deltas=call_deltas,
        wait_deltas=wait_deltas,
        **gauges(after),
    )


def interval_after_restart(before, after, origin):
    """The figures between the last snapshot of a process that ended
    (`before`) and the first of the one that replaced it (`after`): its
    counters started again from zero, so their whole values are the
    increase, as Prometheus's increase() counts a reset counter. The
    writes the new process made before its first scrape count."""
    return interval(Snapshot(at=before.at, wall=before.wall), after, origin)


class Bunching:
    """How bunched the writes are: of the writes that ended in the last
    `minute` seconds, the share in its busiest `window` seconds, over whole
    intervals (for intervals up to `window` long; the oldest may begin a
    little before the minute). Each worker writes once a
    minute; after an outage whose queue drained at once they write together,
    and the share climbs from about 17 % towards 100 %."""

    def __init__(self, minute=60.0, window=10.0):
        self.minute, self.window = minute, window
        self.recent = []  # (end, dt, writes)

    def add(self, iv):
        """Records the interval; returns the share, or None until a whole
        minute of intervals is there or when none of them had a write."""
        if self.recent and iv.t <= self.recent[-1][0]:
            self.recent.clear()  # a new process
        self.recent.append((iv.t, iv.dt, (iv.succeeded_per_s + iv.failed_per_s) * iv.dt))
        # The oldest interval goes only once the next one alone reaches back
        # to the minute's start: a real clock's intervals do not start on it,
        # and dropping one that began a little before would leave the span
        # short of the minute.
        while len(self.recent) > 1 and self.recent[1][0] - self.recent[1][1] <= iv.t - self.minute + 1e-9:
            self.recent.pop(0)
        span = sum(dt for _, dt, _ in self.recent)
        total = sum(w for _, _, w in self.recent)
        if span < self.minute - max(iv.dt, 1e-9) / 2 or total <= 0:
            return None
        best = 0.0
        for i in range(len(self.recent)):
            covered, writes = 0.0, 0.0
            for _, dt, w in self.recent[i:]:
                if covered + dt > self.window + 1e-9 and covered > 0:
                    break
                covered += dt
                writes += w
            best = max(best, writes)
        return best / total


class Ramp:
    """The pace of the ramp over the last `window` seconds, for the time to
    full strength."""

    def __init__(self, window=30.0):
        self.window = window
        self.points = []  # (monotonic time, workers started)
        self.changed_at = 0.0  # when the count last grew

    def add(self, at, started):
        if self.points and started < self.points[-1][1]:
            self.points.clear()  # a new process
        if not self.points or started > self.points[-1][1]:
            self.changed_at = at
        self.points.append((at, started))
        while len(self.points) > 2 and at - self.points[1][0] >= self.window:
            self.points.pop(0)

    def eta(self, target):
        """Seconds to full strength; 0 when there; inf when no worker
        started for 10 s or more; None while unknown."""
        if not self.points:
            return None
        at, started = self.points[-1]
        if target and started >= target:
            return 0.0
        t0, s0 = self.points[0]
        if at - self.changed_at >= 10.0:
            return math.inf
        if at <= t0 or started <= s0 or not target:
            return None
        return (target - started) / ((started - s0) / (at - t0))

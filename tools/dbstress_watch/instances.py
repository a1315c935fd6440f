"""Many dbstress instances seen as one run: each instance's intervals from
its own snapshots (stats.interval), and each round the figures of the whole
run from them. Pure bookkeeping: the caller reads the instances (sources.py)
and hands each round's readings to Fleet.update, from one thread.

The whole of a round: writes per second, failures by kind and CPU summed
over the instances that are up; p50/p99/max from their bucket deltas summed
per bound (sum_buckets); the gauges (workers started, waiting, in flight,
memory, threads) summed over the latest snapshots of the instances that are
up. An instance that is down adds nothing to those sums, but it is counted
and named (Whole.down, the rows), and its last known target stays in the
workers target, so the run shows short of full strength while it is down.
The writes so far (succeeded and failed) are summed over every instance, a
down one's as last seen (Row.last, Whole.last_seen_names): writes that
happened do not un-happen when their instance goes away, nor when it
restarts (its earlier processes' writes are carried: stats.EarlierProcesses)."""

import math
from dataclasses import dataclass

from .scrape import FAILURE_KINDS
from .stats import (
    CountersWentBack,
    EarlierProcesses,
    Interval,
    gauges,
    highest,
    interval,
    interval_after_restart,
    quantile,
    sum_buckets,
)
from .stillness import Stillness


@dataclass
class Reading:
    """One instance as one round read it: a snapshot, or why there is none."""

    key: str  # how the source knows it: its URL, or job/instance
    name: str  # what the user sees
    snap: object = None  # scrape.Snapshot
    error: str | None = None


@dataclass
class Row:
    """One instance in one round, as shown and reported."""

    name: str
    up: bool
    reason: str | None  # why it is down
    iv: Interval | None  # None when down; rates None after its first scrape only
    target: float | None = None  # its workers target, the last known one when down
    last: Interval | None = None  # when down: its figures as last seen, if it was ever seen
    fresh: bool = True  # its interval is new in this round (not the last one repeated)
    still_s: float = 0.0  # the longest its page stood still while workers were due to write


@dataclass
class Whole:
    """The run in one round: its figures and each instance's row, in the
    order the source gave them."""

    iv: Interval
    rows: list
    up: int
    down: int
    full: int  # instances up whose workers all started

    @property
    def down_names(self):
        return [r.name for r in self.rows if not r.up]

    @property
    def last_seen_names(self):
        """The instances down whose writes so far count as last seen."""
        return [r.name for r in self.rows if not r.up and r.last is not None]


class _Instance:
    def __init__(self, name, write_every):
        self.name = name
        self.still = Stillness(write_every)
        self.snap = None  # the latest snapshot
        self.iv = None  # the latest interval
        self.target = None  # the last known workers target
        self.up = False
        self.reason = "not read yet"
        self.origin = None
        self.earlier = EarlierProcesses()  # the writes of its processes that ended


def _sum(values):
    values = [v for v in values if v is not None]
    return sum(values) if values else None


def snapshot_figures(snap, t, wall, dt):
    """The figures of a snapshot alone (an instance at its first scrape):
    totals and gauges, no rates."""
    return Interval(
        t=t,
        wall=wall,
        dt=dt,
        succeeded_per_s=None,
        failed_per_s=None,
        succeeded_total=snap.get("dbstress_writes_total", 0.0, outcome="succeeded"),
        failed_total=snap.get("dbstress_writes_total", 0.0, outcome="failed"),
        writes=0.0,
        p50=None,
        p99=None,
        max=None,
        call_p99=None,
        cpu_percent=None,
        failed_by_kind={},
        **gauges(snap),
    )


def combine(rows, t, wall, dt):
    """The whole run's interval from the rows of one round (see the module's
    contract for what is summed over what)."""
    ups = [r for r in rows if r.up and r.iv is not None]
    counted = [r.iv for r in ups] + [r.last for r in rows if not r.up and r.last is not None]
    # Only the counter increases that are new in this round count, each
    # once: an interval that a source repeats (no newer sample) adds
    # nothing, and one that spans several rounds (an instance back from
    # down) adds all of its increase to this one.
    rated = [r.iv for r in ups if r.fresh and r.iv.succeeded_per_s is not None]

    def per_s(rate):
        return sum(rate(iv) * iv.dt for iv in rated) / dt if dt > 0 else 0.0

    deltas = sum_buckets([iv.deltas for iv in rated])
    call_deltas = sum_buckets([iv.call_deltas for iv in rated])
    wait_deltas = sum_buckets([iv.wait_deltas for iv in rated])
    return Interval(
        t=t,
        wall=wall,
        dt=dt,
        workers_started=sum(r.iv.workers_started for r in ups),
        workers_target=sum(r.target or 0.0 for r in rows),
        succeeded_per_s=per_s(lambda iv: iv.succeeded_per_s),
        failed_per_s=per_s(lambda iv: iv.failed_per_s),
        succeeded_total=sum(iv.succeeded_total for iv in counted),
        failed_total=sum(iv.failed_total for iv in counted),
        writes=deltas[-1][1] if deltas else 0.0,
        p50=quantile(0.5, deltas),
        p99=quantile(0.99, deltas),
        max=highest(deltas),
        call_p99=quantile(0.99, call_deltas),
        waiting=_sum(r.iv.waiting for r in ups),
        in_flight=_sum(r.iv.in_flight for r in ups),
        pool_threads=_sum(r.iv.pool_threads for r in ups),
        process_threads=_sum(r.iv.process_threads for r in ups),
        resident_bytes=_sum(r.iv.resident_bytes for r in ups),
        cpu_percent=_sum(iv.cpu_percent for iv in rated),
        failed_by_kind={k: per_s(lambda iv: iv.failed_by_kind.get(k, 0.0)) for k in FAILURE_KINDS},
        deltas=deltas,
        call_deltas=call_deltas,
        wait_deltas=wait_deltas,
    )


class Fleet:
    """The instances of a run across rounds."""

    def __init__(self, write_every=60.0):  # dbstress's own write period
        self.write_every = write_every
        self.instances = {}  # key -> _Instance, in the order first read
        self.origin = None
        self.last_at = None

    def update(self, readings, at, wall):
        """Takes one round's readings (`at` monotonic seconds); returns the
        round's Whole (None for the first round) and the messages for the
        user: an instance going down or coming back, a new process, an
        instance no longer listed."""
        messages = []
        keys = {r.key for r in readings}
        for key in [k for k in self.instances if k not in keys]:
            messages.append(f"{self.instances.pop(key).name} is no longer listed")
        if self.origin is None:
            self.origin = at
        t, dt = at - self.origin, (at - self.last_at) if self.last_at is not None else 0.0
        first_round = self.last_at is None
        self.last_at = at
        rows = []
        for r in readings:
            inst = self.instances.get(r.key)
            if inst is None:
                inst = self.instances[r.key] = _Instance(r.name, self.write_every)
            inst.name = r.name
            if r.snap is None:
                if inst.up or inst.reason != r.error:
                    messages.append(f"{inst.name} is down: {r.error}")
                inst.up, inst.reason = False, r.error
                last = inst.earlier.add_to(
                    inst.iv
                    if inst.iv is not None
                    else (snapshot_figures(inst.snap, t, wall, dt) if inst.snap is not None else None)
                )
                rows.append(Row(inst.name, False, r.error, None, inst.target, last))
                continue
            if not inst.up and inst.snap is not None:
                messages.append(f"{inst.name} answers again")
            inst.up, inst.reason = True, None
            fresh = self._advance(inst, r.snap, messages)
            messages += [f"{inst.name}: {m}" for m in inst.still.add(r.snap)]
            inst.target = r.snap.get("dbstress_workers_target", inst.target)
            iv = inst.earlier.add_to(inst.iv if inst.iv is not None else snapshot_figures(inst.snap, t, wall, dt))
            rows.append(Row(inst.name, True, None, iv, inst.target, fresh=fresh, still_s=inst.still.longest))
        if first_round:
            return None, messages
        up = sum(1 for x in rows if x.up)
        full = sum(1 for x in rows if x.up and x.iv.workers_target > 0 and x.iv.workers_started >= x.iv.workers_target)
        return Whole(iv=combine(rows, t, wall, dt), rows=rows, up=up, down=len(rows) - up, full=full), messages

    def _advance(self, inst, snap, messages):
        """Takes the instance's new snapshot; whether it gave a new interval."""
        prev, inst.snap = inst.snap, snap
        if prev is None:
            inst.origin = snap.at
            return False
        if snap.at == prev.at:
            return False  # no newer sample (a Prometheus between two scrapes): the last interval stands
        if snap.at < prev.at:
            inst.iv = None
            return False
        try:
            inst.iv = interval(prev, snap, inst.origin)
        except CountersWentBack:
            messages.append(
                f"{inst.name}: the counters went back: a new dbstress process; its writes so far "
                "count from zero (the earlier process's writes stay in the totals)"
            )
            inst.earlier.ended(prev)
            inst.iv = interval_after_restart(prev, snap, inst.origin)
        return True


def worst_first(rows):
    """Rows ordered for a view that cannot show them all: the down ones,
    then by failed writes per second, then by p99, highest first."""

    def key(r):
        if not r.up:
            return (0, 0.0, 0.0, r.name)
        failed = r.iv.failed_per_s or 0.0
        p99 = r.iv.p99 if r.iv.p99 is not None else 0.0
        return (1, -failed, -(1e9 if math.isinf(p99) else p99), r.name)

    return sorted(rows, key=key)

"""The figures of a whole watch, kept as it goes: per phase (the whole run,
the ramp, full strength) the writes, failures by kind, rates, percentiles
of the summed histograms, the slot wait, the pace, the bunching and the
peaks of memory and threads; and with many instances each instance's own.
Added one round at a time (Summary.add) from the watch's one thread;
figures() gives the phase's figures as the summary's JSON holds them.

The ramp is every interval until the first one that ends with all workers
started; full strength is every interval after it. An instance's figures
count only its own new intervals (a Prometheus between two scrapes repeats
the last one)."""

import bisect
import math
import re
from dataclasses import replace

from .scrape import FAILURE_KINDS
from .stats import highest, quantile, sum_buckets

PHASES = ("run", "ramp", "full")
PHASE_NAMES = {"run": "whole run", "ramp": "ramp", "full": "full strength"}
DEFAULT_WRITE_EVERY = 60.0  # seconds between a worker's writes in dbstress's plan
BUNCHING_MINUTE = 60.0  # stats.Bunching's window


class Phase:
    """The figures of the intervals added to it."""

    def __init__(self):
        self.intervals = 0
        self.seconds = 0.0
        self.start = self.end = None  # seconds since the first scrape
        self.start_wall = self.end_wall = None
        self.succeeded = self.failed = 0.0
        self.by_kind = {k: 0.0 for k in FAILURE_KINDS}
        self.durations, self.calls, self.waits = [], [], []  # summed cumulative buckets
        self.expected = 0.0  # writes due at the pace
        self.expected_seconds = 0.0  # the seconds over which any were due
        self.paced_writes = 0.0  # the writes of those seconds
        self.bunching = None  # the highest share seen
        self.peak_rss = self.peak_threads = self.peak_waiting = None
        self.workers_started = self.workers_target = None  # at the end

    def add(self, iv, expected=None):
        """Adds an interval; `expected`: the writes due in it at the pace
        (None when unknown)."""
        if self.start is None:
            self.start, self.start_wall = iv.t - iv.dt, iv.wall - iv.dt
        self.end, self.end_wall = iv.t, iv.wall
        self.intervals += 1
        self.seconds += iv.dt
        ok, bad = (iv.succeeded_per_s or 0.0) * iv.dt, (iv.failed_per_s or 0.0) * iv.dt
        self.succeeded += ok
        self.failed += bad
        for k in FAILURE_KINDS:
            self.by_kind[k] += iv.failed_by_kind.get(k, 0.0) * iv.dt
        self.durations = sum_buckets([self.durations, iv.deltas])
        self.calls = sum_buckets([self.calls, iv.call_deltas])
        self.waits = sum_buckets([self.waits, iv.wait_deltas])
        if expected:
            self.expected += expected
            self.expected_seconds += iv.dt
            self.paced_writes += ok + bad
        self.bunching = _top(self.bunching, iv.busiest_10s_share)
        self.peak_rss = _top(self.peak_rss, iv.resident_bytes)
        self.peak_threads = _top(self.peak_threads, iv.process_threads)
        self.peak_waiting = _top(self.peak_waiting, iv.waiting)
        self.workers_started, self.workers_target = iv.workers_started, iv.workers_target

    def value(self, figure):
        """The figure named as a threshold names it (thresholds.py), None
        without what it needs: durations without writes, shares of none."""
        m = re.fullmatch(r"(call_|wait_)?(?:p(\d+(?:\.\d+)?)|(max))", figure)
        if m:
            buckets = {"call_": self.calls, "wait_": self.waits}.get(m[1], self.durations)
            return highest(buckets) if m[3] else quantile(float(m[2]) / 100, buckets)
        writes = self.succeeded + self.failed
        m = re.fullmatch(r"failed(?:_(%s))?(_rate|_ratio)?" % "|".join(FAILURE_KINDS), figure)
        if m:
            n = self.by_kind[m[1]] if m[1] else self.failed
            if m[2] == "_rate":
                return n / self.seconds if self.seconds else None
            if m[2] == "_ratio":
                return n / writes if writes else None
            return n
        return {
            "writes": writes,
            "writes_per_s": writes / self.seconds if self.seconds else None,
            "pace": self.paced_writes / self.expected if self.expected else None,
            "bunching": self.bunching,
            "rss": self.peak_rss,
            "threads": self.peak_threads,
            "waiting": self.peak_waiting,
        }[figure]

    def figures(self):
        """The phase as the summary's JSON holds it; None without intervals.
        Durations in seconds (+Inf beyond the last bound: the string "+Inf");
        counts rounded to whole writes."""
        if not self.intervals:
            return None
        v = self.value
        return {
            "from_s": round(self.start, 3), "to_s": round(self.end, 3), "seconds": round(self.seconds, 3),
            "intervals": self.intervals,
            "workers_started": self.workers_started, "workers_target": self.workers_target,
            "writes": round(v("writes")), "succeeded": round(self.succeeded), "failed": round(self.failed),
            "failed_by_kind": {k: round(n) for k, n in self.by_kind.items()},
            "writes_per_s": _num(v("writes_per_s")), "failed_per_s": _num(v("failed_rate")),
            "failed_ratio": _num(v("failed_ratio")),
            **{f"{name}_s": _num(v(name)) for name in ("p50", "p90", "p99", "max", "call_p50", "call_p99",
                                                       "call_max", "wait_p50", "wait_p99", "wait_max")},
            "pace": _num(v("pace")), "bunching": _num(v("bunching")),
            "peak_resident_bytes": _num(self.peak_rss), "peak_threads": _num(self.peak_threads),
            "peak_waiting": _num(self.peak_waiting),
        }


def _top(a, b):
    if b is None:
        return a
    return b if a is None or b > a else a


def _num(v):
    """A figure for JSON: +Inf as the string "+Inf"; floats to 6 digits."""
    if v is None:
        return None
    if math.isinf(v):
        return "+Inf"
    return float(f"{v:.6g}")


class Summary:
    """The run's phases and, with many instances, each instance's figures
    and down time, over the rounds added."""

    def __init__(self, many=False, write_every=DEFAULT_WRITE_EVERY):
        self.many = many
        self.write_every = write_every
        self.phases = {p: Phase() for p in PHASES}
        self.full_at = None  # seconds since the first scrape when all workers had started
        self.first_write_at = None  # when the first interval with a write began
        self.times, self.started = [], []  # the intervals' ends and the workers started then, for the pace
        self.instances = {}  # name -> _Instance, in the order first seen

    def add(self, whole):
        iv = whole.iv
        if self.first_write_at is None and (iv.succeeded_per_s or 0) + (iv.failed_per_s or 0) > 0:
            self.first_write_at = iv.t - iv.dt
        expected = self._expected(iv)
        self.times.append(iv.t)
        self.started.append(iv.workers_started)
        # The first minute of writes is bunched by its nature (the workers
        # started a minute before write for the first time as they come):
        # the share counts from a minute after the first write.
        settled = self.first_write_at is not None and iv.t - self.first_write_at >= BUNCHING_MINUTE
        counted = iv if settled else replace(iv, busiest_10s_share=None)
        self.phases["run"].add(counted, expected)
        self.phases["full" if self.full_at is not None else "ramp"].add(counted, expected)
        if self.full_at is None and iv.workers_target > 0 and iv.workers_started >= iv.workers_target:
            self.full_at = iv.t
        if self.many:
            for r in whole.rows:
                self.instances.setdefault(r.name, _Instance()).add(r, iv)

    def _started_by(self, x):
        """Workers started by time x since the first interval's end, by the
        history of the count (linear between two intervals)."""
        ts, ss = self.times, self.started
        if x <= ts[0]:
            return 0.0
        i = bisect.bisect_left(ts, x)
        if i == len(ts):
            return ss[-1] - ss[0]
        t0, t1 = ts[i - 1], ts[i]
        return ss[i - 1] - ss[0] + (ss[i] - ss[i - 1]) * (x - t0) / (t1 - t0)

    def _expected(self, iv):
        """The writes due in the interval. A worker writes once every period
        (--write-every plus its write's duration, the interval's p50), the
        first time one period after its start: the writes due are those of
        each period's layer of workers started since the first interval; the
        workers already there then (watched from the middle of a run) are
        taken as spread evenly over the period. None for the first interval."""
        if not self.times:
            return None
        period = self.write_every + (iv.p50 or 0.0)
        due = self.started[0] * iv.dt / period
        k = 1
        while iv.t - k * period > self.times[0]:
            due += self._started_by(iv.t - k * period) - self._started_by(iv.t - iv.dt - k * period)
            k += 1
        return due


class _Instance:
    """One instance of many: its own figures over the whole run, how long
    it was down, and its longest stretch down."""

    def __init__(self):
        self.phase = Phase()
        self.last_iv = None
        self.down_s = 0.0
        self.down_since = None  # seconds since the first scrape
        self.longest_down_s = 0.0
        self.reason = None

    def add(self, row, whole_iv):
        if row.up:
            self.down_since = None
            if row.fresh and row.iv is not self.last_iv and row.iv.succeeded_per_s is not None:
                self.phase.add(row.iv)
            self.last_iv = row.iv
            return
        self.down_s += whole_iv.dt
        if self.down_since is None:
            self.down_since = whole_iv.t - whole_iv.dt
        self.longest_down_s = max(self.longest_down_s, whole_iv.t - self.down_since)
        self.reason = row.reason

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
from dataclasses import replace

from . import figures
from .scrape import FAILURE_KINDS
from .stats import sum_buckets
from .units import Within, to_json

PHASES = ("run", "ramp", "full")
PHASE_NAMES = {"run": "whole run", "ramp": "ramp", "full": "full strength"}
DEFAULT_WRITE_EVERY = 60.0  # seconds between a worker's writes in dbstress's plan
BUNCHING_MINUTE = 60.0  # stats.Bunching's window


class Phase:
    """What the figures (figures.py) of the intervals added to it are taken
    from: the writes by outcome and kind, the summed histograms, the
    highest bunching and the peaks; its pace is set by the Summary, which
    knows the history of the ramp."""

    def __init__(self):
        self.intervals = 0
        self.seconds = 0.0
        self.start = self.end = None  # seconds since the first scrape
        self.start_wall = self.end_wall = None
        self.succeeded = self.failed = 0.0
        self.by_kind = {k: 0.0 for k in FAILURE_KINDS}
        self.durations, self.calls, self.waits = [], [], []  # summed cumulative buckets
        self.pace = None  # writes against those due (Summary._pace)
        self.bunching = None  # the highest share seen
        self.peak_rss = self.peak_threads = self.peak_waiting = None
        self.workers_from = None  # workers started at the end of its first interval
        self.workers_started = self.workers_target = None  # at the end

    def add(self, iv):
        if self.start is None:
            self.start, self.start_wall = iv.t - iv.dt, iv.wall - iv.dt
            self.workers_from = iv.workers_started
        self.end, self.end_wall = iv.t, iv.wall
        self.intervals += 1
        self.seconds += iv.dt
        self.succeeded += (iv.succeeded_per_s or 0.0) * iv.dt
        self.failed += (iv.failed_per_s or 0.0) * iv.dt
        for k in FAILURE_KINDS:
            self.by_kind[k] += iv.failed_by_kind.get(k, 0.0) * iv.dt
        self.durations = sum_buckets([self.durations, iv.deltas])
        self.calls = sum_buckets([self.calls, iv.call_deltas])
        self.waits = sum_buckets([self.waits, iv.wait_deltas])
        self.bunching = _top(self.bunching, iv.busiest_10s_share)
        self.peak_rss = _top(self.peak_rss, iv.resident_bytes)
        self.peak_threads = _top(self.peak_threads, iv.process_threads)
        self.peak_waiting = _top(self.peak_waiting, iv.waiting)
        self.workers_started, self.workers_target = iv.workers_started, iv.workers_target

    def value(self, name):
        """The figure of that name (figures.lookup) over the phase; None
        while it has nothing to be taken from. KeyError for no figure."""
        figure = figures.lookup(name)
        if figure is None:
            raise KeyError(name)
        return figure.take(self)

    def figures(self):
        """The phase as the summary's JSON holds it (version 2); None
        without intervals. Each figure of figures.SUMMARY by its name, in
        its unit (units.to_json: durations in seconds, "+Inf" beyond the
        last bound, "<BOUND" below the first; a whole count as an
        integer)."""
        if not self.intervals:
            return None
        out = {
            "from_s": round(self.start, 3),
            "to_s": round(self.end, 3),
            "seconds": round(self.seconds, 3),
            "intervals": self.intervals,
            "workers_from": self.workers_from,
            "workers_started": self.workers_started,
            "workers_target": self.workers_target,
        }
        for f in figures.SUMMARY:
            v = f.take(self)
            out[f.name] = to_json(f.kind, v)
            if f.name == "failed":
                out["failed_by_kind"] = {k: round(n) for k, n in self.by_kind.items()}
        return out


def _top(a, b):
    if b is None:
        return a
    return b if a is None or b > a else a


class Summary:
    """The run's phases and, with many instances, each instance's figures
    and down time, over the rounds added."""

    def __init__(self, many=False, write_every=DEFAULT_WRITE_EVERY):
        self.many = many
        self.write_every = write_every
        self.phases = {p: Phase() for p in PHASES}
        self.full_at = None  # seconds since the first scrape when all workers had started
        self.first_write_at = None  # when the first interval with a write began
        # The intervals' ends, the workers started then and the writes from
        # the first interval's end on, for the pace.
        self.times, self.started, self.written = [], [], []
        self.instances = {}  # name -> _Instance, in the order first seen

    def add(self, whole):
        iv = whole.iv
        writes = ((iv.succeeded_per_s or 0) + (iv.failed_per_s or 0)) * iv.dt
        if self.first_write_at is None and writes > 0:
            self.first_write_at = iv.t - iv.dt
        self.written.append(self.written[-1] + writes if self.written else 0.0)
        self.times.append(iv.t)
        self.started.append(iv.workers_started)
        # The first minute of writes is bunched by its nature (the workers
        # started a minute before write for the first time as they come):
        # the share counts from a minute after the first write.
        settled = self.first_write_at is not None and iv.t - self.first_write_at >= BUNCHING_MINUTE
        counted = iv if settled else replace(iv, busiest_10s_share=None)
        phase = self.phases["full" if self.full_at is not None else "ramp"]
        for p in (self.phases["run"], phase):
            p.add(counted)
            p.pace = self._pace(p)
        if self.full_at is None and iv.workers_target > 0 and iv.workers_started >= iv.workers_target:
            self.full_at = iv.t
        if self.many:
            for r in whole.rows:
                self.instances.setdefault(r.name, _Instance()).add(r, iv)

    def period(self):
        """A worker's period: --write-every plus its write's duration (the
        whole run's p50 so far)."""
        p50 = self.phases["run"].value("p50")
        return self.write_every + (float(p50) if p50 is not None else 0.0)

    def _at(self, values, x):
        """values (one per interval end) at time x: (the value at the last
        end not after x, linear between the two ends, the value at the next
        end not before it); x is not before the first end."""
        ts = self.times
        i = bisect.bisect_left(ts, x)
        if i >= len(ts):
            return values[-1], values[-1], values[-1]
        if ts[i] == x or i == 0:
            return values[i], values[i], values[i]
        t0, t1 = ts[i - 1], ts[i]
        return values[i - 1], values[i - 1] + (values[i] - values[i - 1]) * (x - t0) / (t1 - t0), values[i]

    def _pace(self, phase):
        """The writes of the phase's last whole periods against those due
        then; None before a whole period is seen. A worker writes once
        every period, the first time one period after its start, so in any
        window of k whole periods each worker started a period before its
        start writes exactly k times and one started inside it once for
        each whole period between its start and the window's end: the
        writes due in (b - k p, b] are the sum over j = 1..k of the workers
        started by b - j p. That holds for the workers already there when
        the watch began as well, wherever they are in their period, and is
        why the window starts no earlier than the first interval's end,
        where the count of workers is first known.

        Between two scrapes neither the workers started nor the writes are
        known but for their counts at each end: the pace is a Within, its
        estimate from counts taken as linear between the ends, its range
        from the counts at the ends on either side. A threshold judges it
        only where the whole range agrees."""
        if not self.times:
            return None
        p = self.period()
        begin = max(self.times[0], phase.start)
        b = phase.end
        k = int((b - begin) // p)
        if k < 1:
            return None
        due = [sum(c) for c in zip(*(self._at(self.started, b - j * p) for j in range(1, k + 1)))]
        if due[0] <= 0:
            return None
        end = self._at(self.written, b)[1]
        first = self._at(self.written, b - k * p)
        return Within((end - first[1]) / due[1], (end - first[2]) / due[2], (end - first[0]) / due[0])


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

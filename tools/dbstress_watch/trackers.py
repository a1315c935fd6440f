"""What one round of the watch reads and makes of it, for the loop
(loop.watch): one endpoint (OneInstance) or many instances from a source
(ManyInstances). Each read(timeout) returns the round's instances.Whole
(None while there is no interval yet) and the messages for the user, or
raises ScrapeError when the round as a whole failed; after a read, `point`
is (monotonic seconds, workers started) for the ramp's pace, a first
scrape's too. Called from the watch's one thread."""

import time

from .instances import Fleet, Row, Whole
from .scrape import fetch
from .stats import CountersWentBack, EarlierProcesses, interval, interval_after_restart
from .stillness import Stillness


class OneInstance:
    """One metrics endpoint: an interval between each two scrapes."""

    waiting = "first scrape read; figures come with the next"

    def __init__(self, url, write_every=60.0):
        self.url = url
        self.label = url
        self.prev = None
        self.origin = None
        self.point = None
        self.earlier = EarlierProcesses()
        self.still = Stillness(write_every)

    def read(self, timeout):
        snap = fetch(self.url, timeout)
        self.point = (snap.at, snap.get("dbstress_workers_started", 0.0))
        if self.origin is None:
            self.origin = snap.at
        prev, self.prev = self.prev, snap
        messages = self.still.add(snap)
        if prev is None:
            return None, messages
        try:
            iv = interval(prev, snap, self.origin)
        except CountersWentBack:
            self.earlier.ended(prev)
            iv = interval_after_restart(prev, snap, self.origin)
            messages.append(
                "the counters went back: a new dbstress process; its writes so far count from "
                "zero (the earlier process's writes stay in the totals)"
            )
        iv = self.earlier.add_to(iv)
        full = int(iv.workers_target > 0 and iv.workers_started >= iv.workers_target)
        row = Row(self.url, True, None, iv, iv.workers_target, still_s=self.still.longest)
        return Whole(iv=iv, rows=[row], up=1, down=0, full=full), messages

    def close(self):
        pass


class ManyInstances:
    """The instances a source (sources.Endpoints or sources.Prometheus)
    reads, as one run (instances.Fleet)."""

    waiting = "first round read; figures come with the next"

    def __init__(self, source, write_every=60.0):
        self.source = source
        self.label = source.label()
        self.fleet = Fleet(write_every)
        self.point = None

    def read(self, timeout):
        readings, notes = self.source.read(timeout)
        at = time.monotonic()
        whole, messages = self.fleet.update(readings, at, time.time())
        started = (
            whole.iv.workers_started
            if whole is not None
            else sum(r.snap.get("dbstress_workers_started", 0.0) for r in readings if r.snap is not None)
        )
        self.point = (at, started)
        return whole, notes + messages

    def close(self):
        self.source.close()

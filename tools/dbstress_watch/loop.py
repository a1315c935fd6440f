"""The watch loop, one for one endpoint and for many: each interval one
round of the tracker (instances.OneInstance or instances.ManyInstances),
its failures told (Failures), the ramp's pace and the bunching added, the
round shown; until --duration has passed, the watched process has ended,
or Ctrl-C (SIGINT) or SIGTERM. Called from the tool's one thread."""

import signal
import time
from dataclasses import dataclass, field

from .scrape import ScrapeError
from .stats import Bunching, Ramp


class Failures:
    """Tells the user about failed rounds: at once when the reason changes,
    then again every `repeat` seconds while it lasts."""

    def __init__(self, view, url, every, repeat=30.0):
        self.view, self.url, self.every, self.repeat = view, url, every, repeat
        self.reason = None
        self.since = self.told = 0.0
        self.count = 0
        self.had_answer = False

    def failed(self, err, now):
        reason = str(err)
        self.count += 1
        if reason != self.reason:
            self.reason, self.since, self.count = reason, now, 1
        elif now - self.told < self.repeat and self.view.dedups:
            return
        lost = "lost the endpoint: " if self.had_answer else ""
        text = f"{lost}{self.url} {reason}; trying again every {self.every:g} s"
        if self.count > 1:
            text += f" (failing for {now - self.since:.0f} s, {self.count} tries)"
        self.told = now
        self.view.message(text)

    def answered(self):
        if self.reason is not None:
            self.view.message(f"{self.url} answers again")
        self.reason = None
        self.had_answer = True


def alive(pid):
    """Whether process `pid` runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def stop_on_term(signum, frame):
    raise KeyboardInterrupt


def rounds(args, view):
    """Yields at the start of each interval of args.interval seconds, the
    first at once, until args.duration has passed (when given) or process
    args.pid has ended (said in the view). A slow round keeps the pace: the
    intervals it overran are skipped, not caught up."""
    start = time.monotonic()
    deadline = start + args.duration if args.duration else None
    next_at = start
    while True:
        now = time.monotonic()
        wake = next_at if deadline is None else min(next_at, deadline)
        if wake > now:
            time.sleep(wake - now)
        if deadline is not None and time.monotonic() >= deadline:
            return
        if args.pid and not alive(args.pid):
            view.message(f"process {args.pid} has ended")
            return
        next_at += args.interval
        if next_at < time.monotonic():
            next_at = time.monotonic() + args.interval
        yield


@dataclass
class Watched:
    """What a watch saw: the rounds with figures (instances.Whole each)."""

    wholes: list = field(default_factory=list)


def watch(args, tracker, view):
    """Runs the rounds until the end; returns what was seen. The signals
    are left ignored, so that a second Ctrl-C cannot cut what follows (the
    report) short."""
    signal.signal(signal.SIGTERM, stop_on_term)
    seen = Watched()
    ramp = Ramp()
    bunching = Bunching()
    failures = Failures(view, tracker.label, args.interval)
    timeout = max(1.0, min(args.interval, 5.0))
    try:
        with view:
            for _ in rounds(args, view):
                try:
                    whole, messages = tracker.read(timeout)
                except ScrapeError as e:
                    failures.failed(e, time.monotonic())
                    continue
                failures.answered()
                ramp.add(*tracker.point)
                if whole is None and not messages:
                    view.status(tracker.waiting)
                for text in messages:
                    view.message(text)
                if whole is None:
                    continue
                whole.iv.busiest_10s_share = bunching.add(whole.iv)
                seen.wholes.append(whole)
                view.update(whole, ramp.eta(whole.iv.workers_target))
    except KeyboardInterrupt:
        pass
    finally:
        tracker.close()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    return seen

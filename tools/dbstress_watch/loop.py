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


def rounds(args, view, seen):
    """Yields at the start of each interval of args.interval seconds, the
    first at once, until args.duration has passed (when given) or process
    args.pid has ended (said in the view), as seen.ended_by tells. A slow
    round keeps the pace: the intervals it overran are skipped, not caught
    up. Each yield gives the seconds left to the duration (None without)."""
    start = time.monotonic()
    deadline = start + args.duration if args.duration else None
    next_at = start
    while True:
        now = time.monotonic()
        wake = next_at if deadline is None else min(next_at, deadline)
        if wake > now:
            time.sleep(wake - now)
        if deadline is not None and time.monotonic() >= deadline:
            seen.ended_by = "duration"
            return
        if args.pid and not alive(args.pid):
            view.message(f"process {args.pid} has ended")
            seen.ended_by = "process"
            return
        next_at += args.interval
        if next_at < time.monotonic():
            next_at = time.monotonic() + args.interval
        yield None if deadline is None else deadline - time.monotonic()


@dataclass
class Watched:
    """What a watch saw: the rounds with figures (instances.Whole each),
    how it ended ("duration", "process", "interrupt" or "abort") and how
    long it watched."""

    wholes: list = field(default_factory=list)
    ended_by: str = "interrupt"
    seconds: float = 0.0


def watch(args, tracker, view, summary, judge):
    """Runs the rounds until the end, each whole added to `summary` and
    judged by `judge` (verdict.Judge), which may end the watch early
    (--abort-on-fail); returns what was seen. A scrape waits at most until
    the duration's end, give or take a second. The signals are left
    ignored, so that a second Ctrl-C cannot cut what follows (the report)
    short."""
    signal.signal(signal.SIGTERM, stop_on_term)
    seen = Watched()
    started = time.monotonic()
    ramp = Ramp()
    bunching = Bunching()
    failures = Failures(view, tracker.label, args.interval)
    timeout = max(1.0, min(args.interval, 5.0))
    try:
        with view:
            for left in rounds(args, view, seen):
                try:
                    whole, messages = tracker.read(timeout if left is None else min(timeout, max(left, 1.0)))
                except ScrapeError as e:
                    failures.failed(e, time.monotonic())
                    judge.failed_round(time.monotonic())
                else:
                    failures.answered()
                    judge.answered()
                    ramp.add(*tracker.point)
                    if whole is None and not messages:
                        view.status(tracker.waiting)
                    for text in messages:
                        view.message(text)
                    if whole is not None:
                        whole.iv.busiest_10s_share = bunching.add(whole.iv)
                        seen.wholes.append(whole)
                        summary.add(whole)
                        judge.read(whole)
                        view.update(whole, ramp.eta(whole.iv.workers_target))
                if judge.stop_reason:
                    view.message(judge.stop_reason)
                    seen.ended_by = "abort"
                    break
    except KeyboardInterrupt:
        seen.ended_by = "interrupt"
    finally:
        tracker.close()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    seen.seconds = time.monotonic() - started
    return seen

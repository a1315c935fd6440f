"""dbstress-watch: reads a running dbstress's metrics endpoint at a fixed
interval, shows the figures of each interval live (or as plain lines when
stdout is not a terminal), and on Ctrl-C or after --duration writes a report.
It never gives up on the endpoint: each failed scrape is reported and the
next one comes at the next interval."""

import argparse
import importlib.util
import signal
import sys
import time

from .scrape import ScrapeError, fetch
from .stats import Bunching, CountersWentBack, Ramp, interval
from .view import make_view

DEFAULT_URL = "http://127.0.0.1:9464/metrics"

EPILOG = """\
figures per interval (between two scrapes):
  ok/s, failed/s   writes per second by outcome (counter deltas)
  p50, p99         write duration quantiles from the histogram's bucket deltas,
                   interpolated inside a bucket as Prometheus does
  max              the upper bound of the highest bucket that received a write
                   in the interval (">60s": beyond the last bound)
  eta              time to full strength at the ramp's pace of the last 30 s
                   ("stalled": no worker started for 10 s or more)
  threads          the task runtime's pool threads + all the process's threads
  cpu              process CPU seconds per second, in percent of one core

report: --report NAME writes NAME.png (one page of plots), NAME.html (the same
picture embedded, and a summary) and NAME.csv (one row per interval); a
trailing .png, .html or .csv in NAME is dropped first.
"""


def parse_args(argv):
    p = argparse.ArgumentParser(prog="dbstress-watch", description="Live view and report of a dbstress run.",
                                epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("url", nargs="?", default=DEFAULT_URL, help=f"the metrics endpoint (default {DEFAULT_URL})")
    p.add_argument("--interval", type=float, default=2.0, metavar="S", help="seconds between scrapes (default 2)")
    p.add_argument("--duration", type=float, metavar="S", help="stop after S seconds (default: at Ctrl-C)")
    p.add_argument("--report", metavar="NAME", help="write NAME.png, NAME.html and NAME.csv at the end")
    p.add_argument("--plain", action="store_true", help="plain lines even on a terminal")
    p.add_argument("--pid", type=int, help="also stop when the process PID (the watched dbstress) ends")
    args = p.parse_args(argv)
    if args.interval <= 0:
        p.error("--interval must be positive")
    if args.duration is not None and args.duration <= 0:
        p.error("--duration must be positive")
    return args


class Failures:
    """Tells the user about failed scrapes: at once when the reason changes,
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


def _stop_on_term(signum, frame):
    raise KeyboardInterrupt


def run(args):
    if args.report and importlib.util.find_spec("matplotlib") is None:
        # Found missing before the run, not after it at the report.
        raise ModuleNotFoundError("No module named 'matplotlib'", name="matplotlib")
    signal.signal(signal.SIGTERM, _stop_on_term)
    view = make_view(args.url, args.interval, args.plain)
    intervals, prev, origin = [], None, None
    ramp = Ramp()
    bunching = Bunching()
    failures = Failures(view, args.url, args.interval)
    timeout = max(1.0, min(args.interval, 5.0))
    start = time.monotonic()
    deadline = start + args.duration if args.duration else None
    next_at = start
    try:
        with view:
            while True:
                now = time.monotonic()
                wake = next_at if deadline is None else min(next_at, deadline)
                if wake > now:
                    time.sleep(wake - now)
                if deadline is not None and time.monotonic() >= deadline:
                    break
                if args.pid and not alive(args.pid):
                    view.message(f"process {args.pid} has ended")
                    break
                next_at += args.interval
                if next_at < time.monotonic():  # a slow scrape: keep the pace, skip the missed ones
                    next_at = time.monotonic() + args.interval
                try:
                    snap = fetch(args.url, timeout)
                except ScrapeError as e:
                    failures.failed(e, time.monotonic())
                    continue
                failures.answered()
                if origin is None:
                    origin = snap.at
                ramp.add(snap.at, snap.get("dbstress_workers_started", 0.0))
                if prev is None:
                    view.status("first scrape read; figures come with the next")
                else:
                    try:
                        iv = interval(prev, snap, origin)
                    except CountersWentBack:
                        view.message("the counters went back: a new dbstress process; "
                                     "figures start again from this scrape")
                    else:
                        iv.busiest_10s_share = bunching.add(iv)
                        intervals.append(iv)
                        view.update(iv, ramp.eta(iv.workers_target))
                prev = snap
    except KeyboardInterrupt:
        pass
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the report short
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if args.report:
        from . import report  # matplotlib takes a while to load: only when needed
        try:
            out = report.write(args.report, intervals, args.url)
        except OSError as e:
            print(f"dbstress-watch: cannot write the report {args.report}: {e}", file=sys.stderr)
            return 1
        print(f"dbstress-watch: report of {len(intervals)} intervals: {out['png']}, {out['html']}, {out['csv']}",
              file=sys.stderr)
    return 0


def main(argv=None):
    return run(parse_args(argv))

"""dbstress-watch: reads a running dbstress's metrics endpoint at a fixed
interval, shows the figures of each interval live (or as plain lines when
stdout is not a terminal), and on Ctrl-C or after --duration writes a report.
It never gives up on the endpoint: each failed scrape is reported and the
next one comes at the next interval. Given several endpoints, a file of
them or a Prometheus server, it watches many instances as one run
(many.py)."""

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

many instances (several URLs, --endpoints FILE or --prometheus URL):
  one view of the whole run (writes, failures and CPU summed over the
  instances that answer, p50/p99/max from their summed histogram buckets,
  workers started of all the instances' targets) and one row per instance,
  worst first when they do not all fit; plain output prints a line "all"
  and one line per instance each interval. An instance that does not answer
  is shown down and counted. FILE holds one endpoint a line (a URL or
  host:port, optionally followed by a name; # starts a comment) and is read
  again when it changes. --prometheus finds the instances by their
  dbstress_workers_target series and reads every figure through the query
  API; use an --interval no shorter than Prometheus's scrape interval.

report: --report NAME writes NAME.png (one page of plots), NAME.html (the same
picture embedded, and a summary) and NAME.csv (one row per interval); a
trailing .png, .html or .csv in NAME is dropped first. Of many instances
the PNG adds writes per second and p99 of each instance, and the CSV has per
interval a row "all" and one row per instance.
"""


def parse_args(argv):
    p = argparse.ArgumentParser(prog="dbstress-watch", description="Live view and report of a dbstress run.",
                                epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("url", nargs="*", help=f"the metrics endpoint (default {DEFAULT_URL}); several for many "
                                         "instances")
    p.add_argument("--endpoints", metavar="FILE", help="watch the endpoints listed in FILE, one a line")
    p.add_argument("--prometheus", metavar="URL", help="watch the instances a Prometheus server scrapes "
                                                       "(URL as http://127.0.0.1:9090)")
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
    if args.prometheus and (args.url or args.endpoints):
        p.error("--prometheus finds the instances itself: give no endpoints with it")
    args.many = bool(len(args.url) > 1 or args.endpoints or args.prometheus)
    if not args.many:
        args.url = args.url[0] if args.url else DEFAULT_URL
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
    try:
        with view:
            for _ in rounds(args, view):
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


def run_many(args):
    if args.report and importlib.util.find_spec("matplotlib") is None:
        raise ModuleNotFoundError("No module named 'matplotlib'", name="matplotlib")
    from . import many, sources
    if args.prometheus:
        source = sources.Prometheus(args.prometheus)
    else:
        source = sources.Endpoints(args.url, args.endpoints)
    return many.run(args, source)


def main(argv=None):
    args = parse_args(argv)
    return run_many(args) if args.many else run(args)

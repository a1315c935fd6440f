"""dbstress-watch: reads a running dbstress's metrics endpoint at a fixed
interval, shows the figures of each interval live (or as plain lines when
stdout is not a terminal), and on Ctrl-C or after --duration writes a report.
It never gives up on the endpoint: each failed scrape is reported and the
next one comes at the next interval. Given several endpoints, a file of
them or a Prometheus server, it watches many instances as one run
(trackers.ManyInstances); the loop (loop.py) is the same."""

import argparse
import importlib.util
import sys

from . import loop, trackers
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


def run(args):
    if args.report and importlib.util.find_spec("matplotlib") is None:
        # Found missing before the run, not after it at the report.
        raise ModuleNotFoundError("No module named 'matplotlib'", name="matplotlib")
    if args.many:
        from . import sources
        from .view_many import make_many_view
        source = (sources.Prometheus(args.prometheus) if args.prometheus
                  else sources.Endpoints(args.url, args.endpoints))
        tracker = trackers.ManyInstances(source)
        view = make_many_view(tracker.label, args.interval, args.plain)
    else:
        tracker = trackers.OneInstance(args.url)
        view = make_view(args.url, args.interval, args.plain)
    seen = loop.watch(args, tracker, view)
    if args.report:
        from . import report  # matplotlib takes a while to load: only when needed
        try:
            out = report.write(args.report, seen.wholes, tracker.label, args.many)
        except OSError as e:
            print(f"dbstress-watch: cannot write the report {args.report}: {e}", file=sys.stderr)
            return 1
        print(f"dbstress-watch: report of {len(seen.wholes)} intervals: {out['png']}, {out['html']}, {out['csv']}",
              file=sys.stderr)
    return 0


def main(argv=None):
    return run(parse_args(argv))

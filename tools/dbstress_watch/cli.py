"""dbstress-watch: reads a running dbstress's metrics endpoint at a fixed
interval, shows the figures of each interval live (or as plain lines when
stdout is not a terminal), and on Ctrl-C or after --duration prints a
summary, judges the run's thresholds (the exit status) and writes a report.
It never gives up on the endpoint: each failed scrape is reported and the
next one comes at the next interval. Given several endpoints, a file of
them or a Prometheus server, it watches many instances as one run
(trackers.ManyInstances); the loop (loop.py) is the same."""

import argparse
import importlib.util
import sys
from pathlib import Path

from . import loop, results, thresholds, trackers
from .summary import DEFAULT_WRITE_EVERY, Summary
from .verdict import Judge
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

report: --report NAME writes NAME.png (one page of plots), NAME.html (a page
of its own: the summary, the thresholds and the plots, nothing fetched from
elsewhere) and NAME.csv (one row per interval); a trailing .png, .html or
.csv in NAME is dropped first. Of many instances the PNG adds writes per
second and p99 of each instance, and the CSV has per interval a row "all"
and one row per instance.

end of the run: a summary on standard output (the whole run, the ramp and
full strength: writes, failures by kind, rates, p50/p90/p99/max from the
summed histograms, the slot wait, the pace, bunching, peak memory and
threads; each threshold with its verdict; each instance of many).

{grammar}

exit status:
  0  every threshold held (or none was given and the run was watched as asked)
  1  one or more thresholds crossed, each named with its value and when it
     was first crossed (--abort-on-fail ends the watch there)
  2  the run could not be judged: the endpoint never answered, an instance
     (or the one endpoint) did not answer for longer than --grace, the watch
     ended before its --duration (Ctrl-C, the --pid process gone), a
     threshold's phase had nothing to judge (full strength never reached);
     also a bad expression or option, and a results file not written
  A crossing outweighs what could not be judged.

{schema}

compare: dbstress-watch compare BASE.json NEW.json [--tolerance PCT]
  [--tolerance FIGURE=PCT] [--phase run|ramp|full] sets two summaries side
  by side and exits 1 when a figure got worse beyond its tolerance (see
  dbstress-watch compare --help).
""".format(grammar=thresholds.GRAMMAR, schema=results.SCHEMA_HELP)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="dbstress-watch", description="Live view, report and verdict of a dbstress run.",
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
    p.add_argument("--threshold", action="append", default=[], metavar="EXPR",
                   help="a threshold the run must hold, as p99<250ms (any number of times; grammar below)")
    p.add_argument("--abort-on-fail", action="store_true",
                   help="end the watch at the first threshold crossed, or once the run cannot be judged")
    p.add_argument("--grace", type=float, default=30.0, metavar="S",
                   help="how long an instance may not answer before the run cannot be judged (default 30)")
    p.add_argument("--write-every", type=float, default=DEFAULT_WRITE_EVERY, metavar="S",
                   help="seconds between a worker's writes, for the pace (default 60, dbstress's own)")
    p.add_argument("--summary-json", metavar="FILE", help="write the summary and verdicts to FILE as JSON")
    p.add_argument("--junit", metavar="FILE", help="write the thresholds' verdicts to FILE as JUnit XML")
    args = p.parse_args(argv)
    if args.interval <= 0:
        p.error("--interval must be positive")
    if args.duration is not None and args.duration <= 0:
        p.error("--duration must be positive")
    if args.grace < 0 or args.write_every <= 0:
        p.error("--grace must not be negative, --write-every must be positive")
    if args.prometheus and (args.url or args.endpoints):
        p.error("--prometheus finds the instances itself: give no endpoints with it")
    try:
        args.thresholds = [thresholds.parse(t) for t in args.threshold]
    except thresholds.BadThreshold as e:
        p.error(f"--threshold {e}")
    args.many = bool(len(args.url) > 1 or args.endpoints or args.prometheus)
    if not args.many:
        args.url = args.url[0] if args.url else DEFAULT_URL
    return args


def _write(what, path, writer, *data):
    """Writes one results file; False (said on stderr) when it cannot."""
    try:
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        writer(path, *data)
        return True
    except OSError as e:
        print(f"dbstress-watch: cannot write the {what} {path}: {e}", file=sys.stderr)
        return False


def run(args):
    if args.report and importlib.util.find_spec("matplotlib") is None:
        # Found missing before the run, not after it at the report.
        raise ModuleNotFoundError("No module named 'matplotlib'", name="matplotlib")
    if args.many:
        from . import sources
        from .view_many import make_many_view
        source = (sources.Prometheus(args.prometheus, args.grace) if args.prometheus
                  else sources.Endpoints(args.url, args.endpoints))
        tracker = trackers.ManyInstances(source)
        view = make_many_view(tracker.label, args.interval, args.plain)
    else:
        tracker = trackers.OneInstance(args.url)
        view = make_view(args.url, args.interval, args.plain)
    summary = Summary(many=args.many, write_every=args.write_every)
    judge = Judge(args.thresholds, summary, args.grace, args.abort_on_fail)
    seen = loop.watch(args, tracker, view, summary, judge)
    verdict = judge.end(seen.seconds, args.duration, seen.ended_by, seen.wholes)
    count = len(seen.wholes[-1].rows) if seen.wholes else (len(tracker.fleet.instances) if args.many else 1)
    doc = results.document(summary, verdict, tracker.label, count, seen, args.duration)
    sys.stdout.write(results.text(doc))
    sys.stdout.flush()
    written = True
    if args.summary_json:
        written &= _write("summary", args.summary_json, results.write_json, doc)
    if args.junit:
        written &= _write("JUnit file", args.junit, results.write_junit, doc)
    if args.report:
        from . import report  # matplotlib takes a while to load: only when needed
        out = report.paths(args.report)
        if _write("report", args.report, report.write, seen.wholes, tracker.label, args.many, doc):
            print(f"dbstress-watch: report of {len(seen.wholes)} intervals: {out['png']}, {out['html']}, "
                  f"{out['csv']}", file=sys.stderr)
        else:
            written = False
    return verdict.status if written else 2


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["compare"]:
        from . import compare
        return compare.main(argv[1:])
    return run(parse_args(argv))

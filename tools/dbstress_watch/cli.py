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
import math
import os
import sys

from . import loop, outputs, results, thresholds, trackers
from .escape import lines, shown
from .scrape import usable_url
from .sources import endpoint_url
from .summary import DEFAULT_WRITE_EVERY, Summary
from .verdict import Judge
from .view import make_view

DEFAULT_URL = "http://127.0.0.1:9464/metrics"

EPILOG = """\
figures per interval (between two scrapes):
  ok/s, failed/s   writes per second by outcome (counter deltas)
  p50, p99         write duration quantiles from the histogram's bucket deltas,
                   interpolated inside a bucket as Prometheus does; in the
                   first bucket only its bound is known ("<0.5ms")
  max              the upper bound of the highest bucket that received a write
                   in the interval (">60s": beyond the last bound)
  eta              time to full strength at the ramp's pace of the last 30 s
                   ("stalled": no worker started for 10 s or more)
  threads          all the process's threads (pool_threads: the task
                   runtime's pool's among them)
  bunching         the last minute's writes' share in its busiest 10 s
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
  API; use an --interval no shorter than Prometheus's scrape interval. The
  writes counted are the counters' increases; an instance whose newest
  sample is older than --grace is down.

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
     threshold's phase had nothing to judge (full strength never reached,
     no writes), no write was seen at all, a page stood still for longer
     than --write-every and --grace while its workers were due to write;
     also a bad expression, option, URL or results file name (refused at
     the start), and a results file not written
  A crossing outweighs what could not be judged.

{schema}

compare: dbstress-watch compare BASE.json NEW.json [--tolerance PCT]
  [--tolerance FIGURE=PCT] [--phase run|ramp|full] sets two summaries side
  by side and exits 1 when a figure got worse beyond its tolerance (see
  dbstress-watch compare --help).
""".format(
    grammar=thresholds.GRAMMAR, schema=results.SCHEMA_HELP
)


class Parser(argparse.ArgumentParser):
    """Refuses what it cannot take in one line (and exit status 2), with
    what came from the command line shown escaped."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {shown(message)} (see --help)\n")


def number(lo, hi, lo_open=True):
    """An argparse type: a finite number in (lo, hi] (lo_open) or [lo, hi]."""

    def parse(text):
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{shown(text, 60)!r} is not a number") from None
        if not math.isfinite(v) or v > hi or v < lo or (lo_open and v == lo):
            low = f"more than {lo:g}" if lo_open else f"at least {lo:g}"
            high = f"{hi / DAY:g} days" if hi >= DAY else f"{hi:g}"
            raise argparse.ArgumentTypeError(f"{shown(text, 60)!r}: a number of seconds {low} and at most {high}")
        return v

    return parse


DAY = 86400.0


def parse_args(argv):
    p = Parser(
        prog="dbstress-watch",
        description="Live view, report and verdict of a dbstress run.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("url", nargs="*", help=f"the metrics endpoint (default {DEFAULT_URL}); several for many instances")
    p.add_argument("--endpoints", metavar="FILE", help="watch the endpoints listed in FILE, one a line")
    p.add_argument(
        "--prometheus",
        metavar="URL",
        help="watch the instances a Prometheus server scrapes (URL as http://127.0.0.1:9090)",
    )
    p.add_argument(
        "--interval", type=number(0, 3600), default=2.0, metavar="S", help="seconds between scrapes (default 2)"
    )
    p.add_argument(
        "--duration", type=number(0, 366 * DAY), metavar="S", help="stop after S seconds (default: at Ctrl-C)"
    )
    p.add_argument("--report", metavar="NAME", help="write NAME.png, NAME.html and NAME.csv at the end")
    p.add_argument("--plain", action="store_true", help="plain lines even on a terminal")
    p.add_argument("--pid", type=pid, help="also stop when the process PID (the watched dbstress) ends")
    p.add_argument(
        "--threshold",
        action="append",
        default=[],
        metavar="EXPR",
        help="a threshold the run must hold, as p99<250ms (any number of times; grammar below)",
    )
    p.add_argument(
        "--abort-on-fail",
        action="store_true",
        help="end the watch at the first threshold crossed, or once the run cannot be judged",
    )
    p.add_argument(
        "--grace",
        type=number(0, 366 * DAY, lo_open=False),
        default=30.0,
        metavar="S",
        help="how long an instance may not answer before the run cannot be judged (default 30)",
    )
    p.add_argument(
        "--write-every",
        type=number(0, DAY),
        default=DEFAULT_WRITE_EVERY,
        metavar="S",
        help="seconds between a worker's writes, for the pace (default 60, dbstress's own)",
    )
    p.add_argument("--summary-json", metavar="FILE", help="write the summary and verdicts to FILE as JSON")
    p.add_argument("--junit", metavar="FILE", help="write the thresholds' verdicts to FILE as JUnit XML")
    args = p.parse_args(argv)
    if args.prometheus and (args.url or args.endpoints):
        p.error("--prometheus finds the instances itself: give no endpoints with it")
    try:
        args.thresholds = [thresholds.parse(t) for t in args.threshold]
    except thresholds.BadThreshold as e:
        p.error(f"--threshold {e}")
    try:
        # Each URL as a request sends it (host:port alone, as with several,
        # means http://host:port/metrics); refused now when it cannot be.
        args.url = [usable_url(endpoint_url(u)) for u in args.url]
        if args.prometheus:
            args.prometheus = usable_url(args.prometheus)
    except ValueError as e:
        p.error(str(e))
    if args.endpoints is not None:
        if not os.path.isfile(args.endpoints):
            p.error(
                f"--endpoints {args.endpoints}: no such file"
                if not os.path.exists(args.endpoints)
                else f"--endpoints {args.endpoints}: not a regular file"
            )
    try:
        args.outputs = {
            what: outputs.check_name(name, what)
            for what, name in (("--summary-json", args.summary_json), ("--junit", args.junit))
            if name is not None
        }
        if args.report is not None:
            outputs.check_report(args.report)
    except outputs.BadOutput as e:
        p.error(str(e))
    args.many = bool(len(args.url) > 1 or args.endpoints or args.prometheus)
    if not args.many:
        args.url = args.url[0] if args.url else DEFAULT_URL
    return args


def pid(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{shown(text, 60)!r} is not a process id") from None
    if not 0 < v < 1 << 22:
        raise argparse.ArgumentTypeError(f"{shown(text, 60)!r} is not a process id")
    return v


def _write(what, path, writer, *data):
    """Writes one results file; False (said on stderr) when it cannot."""
    try:
        writer(path, *data)
        return True
    except (OSError, ValueError) as e:  # outputs.BadOutput, and a value strict JSON cannot hold
        print(f"dbstress-watch: cannot write the {what} {shown(path)}: {shown(e)}", file=sys.stderr)
        return False


def run(args):
    if args.report and importlib.util.find_spec("matplotlib") is None:
        # Found missing before the run, not after it at the report.
        raise ModuleNotFoundError("No module named 'matplotlib'", name="matplotlib")
    if args.many:
        from . import sources
        from .view_many import make_many_view

        source = (
            sources.Prometheus(args.prometheus, args.grace)
            if args.prometheus
            else sources.Endpoints(args.url, args.endpoints)
        )
        tracker = trackers.ManyInstances(source, args.write_every)
        view = make_many_view(tracker.label, args.interval, args.plain)
    else:
        tracker = trackers.OneInstance(args.url, args.write_every)
        view = make_view(args.url, args.interval, args.plain)
    summary = Summary(many=args.many, write_every=args.write_every)
    judge = Judge(args.thresholds, summary, args.grace, args.abort_on_fail)
    seen = loop.watch(args, tracker, view, summary, judge)
    verdict = judge.end(seen.seconds, args.duration, seen.ended_by, seen.wholes)
    count = len(seen.wholes[-1].rows) if seen.wholes else (len(tracker.fleet.instances) if args.many else 1)
    doc = results.document(summary, verdict, tracker.label, count, seen, args.duration)
    sys.stdout.write(lines(results.text(doc)))  # text from endpoints, never their escape sequences
    sys.stdout.flush()
    written = True
    if args.summary_json:
        written &= _write("summary", args.summary_json, results.write_json, doc)
    if args.junit:
        written &= _write("JUnit file", args.junit, results.write_junit, doc)
    if args.report:
        from . import report  # matplotlib takes a while to load: only when needed

        out = outputs.report_paths(args.report)
        if _write("report", args.report, report.write, seen.wholes, tracker.label, args.many, doc):
            print(
                f"dbstress-watch: report of {len(seen.wholes)} intervals: {shown(out['png'])}, "
                f"{shown(out['html'])}, {shown(out['csv'])}",
                file=sys.stderr,
            )
        else:
            written = False
    return verdict.status if written else 2


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["compare"]:
        from . import compare

        return compare.main(argv[1:])
    return run(parse_args(argv))

"""dbstress-watch over many instances: each interval one round of reading
them all (a list of endpoints, or a Prometheus server), the whole run and
each instance shown, and on Ctrl-C or after --duration the report. An
instance that does not answer is shown down and the round goes on with the
others; only a Prometheus server that does not answer loses the round, and
it is tried again at the next interval."""

import signal
import sys
import time

from .cli import Failures, _stop_on_term, rounds
from .instances import Fleet
from .scrape import ScrapeError
from .stats import Bunching, Ramp
from .view_many import make_many_view


def run(args, source):
    signal.signal(signal.SIGTERM, _stop_on_term)
    label = source.label()
    view = make_many_view(label, args.interval, args.plain)
    fleet = Fleet()
    wholes = []
    ramp = Ramp()
    bunching = Bunching()
    failures = Failures(view, label, args.interval)
    timeout = max(1.0, min(args.interval, 5.0))
    try:
        with view:
            for _ in rounds(args, view):
                try:
                    readings, notes = source.read(timeout)
                except ScrapeError as e:
                    failures.failed(e, time.monotonic())
                    continue
                failures.answered()
                whole, messages = fleet.update(readings, time.monotonic(), time.time())
                if whole is None:
                    view.status("first round read; figures come with the next")
                for text in notes + messages:
                    view.message(text)
                if whole is None:
                    continue
                ramp.add(whole.iv.t, whole.iv.workers_started)
                whole.iv.busiest_10s_share = bunching.add(whole.iv)
                wholes.append(whole)
                view.update(whole, ramp.eta(whole.iv.workers_target))
    except KeyboardInterrupt:
        pass
    finally:
        source.close()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the report short
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if args.report:
        from . import report_many  # matplotlib takes a while to load: only when needed
        try:
            out = report_many.write(args.report, wholes, label)
        except OSError as e:
            print(f"dbstress-watch: cannot write the report {args.report}: {e}", file=sys.stderr)
            return 1
        print(f"dbstress-watch: report of {len(wholes)} intervals: {out['png']}, {out['html']}, {out['csv']}",
              file=sys.stderr)
    return 0

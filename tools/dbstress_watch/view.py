"""What the watcher shows of one instance: a live panel (rich, panel.py) on
a terminal, one plain line per interval otherwise. Both fit in 80 columns.
Each update takes the round's instances.Whole and the time to full
strength; called from the watch's one thread."""

import sys
import time

from rich.text import Text

from .escape import shown
from .panel import LivePanel, duration_text, grid, ramp_row, writes_rows
from .units import fmt_bytes, fmt_duration, fmt_eta, fmt_num, fmt_share


def duration_fields(iv):
    """The interval's durations, bunching and connections as key=value
    fields, each named as the catalogue (figures.py) names it."""
    return (
        f"p50={fmt_duration(iv.p50)} p99={fmt_duration(iv.p99)} max={fmt_duration(iv.max)} "
        f"call_p99={fmt_duration(iv.call_p99)} bunching={fmt_share(iv.busiest_10s_share).replace(' ', '')} "
        f"waiting={fmt_num(iv.waiting, 0)} in_flight={fmt_num(iv.in_flight, 0)}"
    )


def kind_fields(iv):
    """The failures by kind per second, when there are any."""
    kinds = [f"{k}={v:.1f}" for k, v in iv.failed_by_kind.items() if v > 0]
    return " failed_by_kind/s:" + ",".join(kinds) if kinds else ""


def plain_line(iv, eta):
    """One interval as a line of key=value fields."""
    return (
        f"{time.strftime('%H:%M:%S', time.localtime(iv.wall))} "
        f"workers={int(iv.workers_started)}/{int(iv.workers_target)} eta={fmt_eta(eta)} "
        f"ok/s={iv.succeeded_per_s:.1f} failed/s={iv.failed_per_s:.1f} {duration_fields(iv)} "
        f"threads={fmt_num(iv.process_threads, 0)} pool_threads={fmt_num(iv.pool_threads, 0)} "
        f"rss={fmt_bytes(iv.resident_bytes)} cpu={fmt_num(iv.cpu_percent)}%" + kind_fields(iv)
    )


class PlainView:
    """Periodic lines on stdout; messages about the endpoint on stderr."""

    dedups = True  # a lasting failure is told again only now and then

    def __init__(self, url, out=None, err=None):
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        print(f"dbstress-watch: reading {shown(url)}", file=self.err, flush=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, whole, eta):
        print(plain_line(whole.iv, eta), file=self.out, flush=True)

    def message(self, text):
        print(f"dbstress-watch: {shown(text)}", file=self.err, flush=True)

    def status(self, text):
        pass


class LiveView(LivePanel):
    """The live panel of one instance."""

    def __init__(self, url, interval, console=None):
        super().__init__(url, interval, "waiting for the first two scrapes", console)

    def body(self):
        if self.whole is None:
            return []
        iv = self.whole.iv
        g = grid()
        ramp_row(g, iv, self.eta, 36)
        writes_rows(g, iv)
        dur = duration_text(iv, 8)
        dur.append(f"({int(iv.writes)} writes in {iv.dt:.1f} s)", style="dim")
        g.add_row("duration", dur)
        g.add_row(
            "bunching",
            Text(
                f"{fmt_share(iv.busiest_10s_share)} of the last minute's writes "
                f"in its busiest 10 s (about 17 % when even)"
            ),
        )
        g.add_row(
            "conns",
            Text(f"{fmt_num(iv.waiting, 0)} waiting for a connection, {fmt_num(iv.in_flight, 0)} in flight"),
        )
        g.add_row(
            "process",
            Text(
                f"threads {fmt_num(iv.process_threads, 0)} "
                f"(pool {fmt_num(iv.pool_threads, 0)})   "
                f"memory {fmt_bytes(iv.resident_bytes)}   "
                f"cpu {fmt_num(iv.cpu_percent)}%"
            ),
        )
        return [g]


def make_view(url, interval, plain):
    if plain or not sys.stdout.isatty():
        return PlainView(url)
    return LiveView(url, interval)

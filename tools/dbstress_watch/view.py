"""What the watcher shows: a live panel (rich) on a terminal, one plain line
per interval otherwise. Both fit in 80 columns."""

import math
import sys
import time

from rich.console import Console
from rich.live import Live
from rich.panel import Panel
from rich.progress_bar import ProgressBar
from rich.table import Table
from rich.text import Text

from .stats import fmt_bytes, fmt_duration, fmt_eta, fmt_num, fmt_share

FAIL_STYLE = "bold bright_white on red"


def plain_line(iv, eta):
    """One interval as a line of key=value fields."""
    target = int(iv.workers_target)
    line = (f"{time.strftime('%H:%M:%S', time.localtime(iv.wall))} "
            f"workers={int(iv.workers_started)}/{target} eta={fmt_eta(eta)} "
            f"ok/s={iv.succeeded_per_s:.1f} failed/s={iv.failed_per_s:.1f} "
            f"p50={fmt_duration(iv.p50)} p99={fmt_duration(iv.p99)} max={fmt_duration(iv.max)} "
            f"call_p99={fmt_duration(iv.call_p99)} busiest10s={fmt_share(iv.busiest_10s_share)} "
            f"waiting={fmt_num(iv.waiting, 0)} in_flight={fmt_num(iv.in_flight, 0)} "
            f"threads={fmt_num(iv.pool_threads, 0)}+{fmt_num(iv.process_threads, 0)} "
            f"rss={fmt_bytes(iv.resident_bytes)} cpu={fmt_num(iv.cpu_percent)}%")
    kinds = [f"{k}={v:.1f}" for k, v in iv.failed_by_kind.items() if v > 0]
    if kinds:
        line += " failed_by_kind/s:" + ",".join(kinds)
    return line


class PlainView:
    """Periodic lines on stdout; messages about the endpoint on stderr."""

    dedups = True  # a lasting failure is told again only now and then

    def __init__(self, url, out=None, err=None):
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        print(f"dbstress-watch: reading {url}", file=self.err, flush=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, iv, eta):
        print(plain_line(iv, eta), file=self.out, flush=True)

    def message(self, text):
        print(f"dbstress-watch: {text}", file=self.err, flush=True)

    def status(self, text):
        pass


class LiveView:
    """The live panel, redrawn on every update."""

    dedups = False  # the status row shows every try

    def __init__(self, url, interval, console=None):
        self.url = url
        self.interval = interval
        self.console = console or Console()
        self.iv = None
        self.eta = None
        self.note = Text("waiting for the first two scrapes", style="dim")
        self.samples = 0
        self.live = Live(self._render(), console=self.console, refresh_per_second=4,
                         transient=False, auto_refresh=False)

    def __enter__(self):
        self.live.__enter__()
        return self

    def __exit__(self, *exc):
        self.live.update(self._render(), refresh=True)
        return self.live.__exit__(*exc)

    def update(self, iv, eta):
        self.iv, self.eta = iv, eta
        self.samples += 1
        self.note = Text(f"ok, every {self.interval:g} s, {self.samples} intervals", style="green")
        self.live.update(self._render(), refresh=True)

    def message(self, text):
        self.note = Text(text, style="bold red")
        self.live.update(self._render(), refresh=True)

    def status(self, text):
        self.note = Text(text, style="yellow")
        self.live.update(self._render(), refresh=True)

    def _render(self):
        iv = getattr(self, "iv", None)
        grid = Table.grid(padding=(0, 1))
        grid.add_column(style="bold cyan", no_wrap=True, min_width=9)
        grid.add_column()  # a long message wraps
        if iv is None:
            grid.add_row("status", self.note)
            return Panel(grid, title="dbstress-watch", subtitle=self.url, width=80)
        started, target = int(iv.workers_started), int(iv.workers_target)
        bar = ProgressBar(total=max(target, 1), completed=started, width=36,
                          complete_style="green" if started < target else "bold green",
                          finished_style="bold green")
        pct = 100.0 * started / target if target else 0.0
        if self.eta == 0:
            eta = "full strength"
        elif self.eta == math.inf:
            eta = "stalled"
        else:
            eta = f"full in {fmt_eta(self.eta)}"
        ramp = Table.grid(padding=(0, 1))
        ramp.add_row(bar, Text(f"{started}/{target} {pct:3.0f}% {eta}"))
        grid.add_row("ramp", ramp)

        writes = Text()
        writes.append(f"{iv.succeeded_per_s:7.1f} ok/s  ", style="bold")
        failed = Text(f"{iv.failed_per_s:.1f} failed/s", style=FAIL_STYLE if iv.failed_per_s > 0 else "dim")
        writes.append_text(failed)
        writes.append(f"  total {int(iv.succeeded_total)}", style="dim")
        if iv.failed_total:
            writes.append(" / ", style="dim")
            writes.append(f"{int(iv.failed_total)} failed", style="bold red")
        grid.add_row("writes", writes)
        kinds = [f"{k} {v:.1f}/s" for k, v in iv.failed_by_kind.items() if v > 0]
        if kinds:
            grid.add_row("failures", Text(", ".join(kinds), style="bold red"))

        dur = Text()
        for label, v in (("p50", iv.p50), ("p99", iv.p99), ("max", iv.max), ("call p99", iv.call_p99)):
            dur.append(f"{label} ", style="dim")
            dur.append(f"{fmt_duration(v):>8}  ", style="bold")
        dur.append(f"({int(iv.writes)} writes in {iv.dt:.1f} s)", style="dim")
        grid.add_row("duration", dur)

        grid.add_row("bunching", Text(f"{fmt_share(iv.busiest_10s_share)} of the last minute's writes "
                                      f"in its busiest 10 s (about 17 % when even)"))
        grid.add_row("conns", Text(f"{fmt_num(iv.waiting, 0)} waiting for a connection, "
                                   f"{fmt_num(iv.in_flight, 0)} in flight"))
        grid.add_row("process", Text(f"threads {fmt_num(iv.pool_threads, 0)} pool / "
                                     f"{fmt_num(iv.process_threads, 0)} all   "
                                     f"memory {fmt_bytes(iv.resident_bytes)}   "
                                     f"cpu {fmt_num(iv.cpu_percent)}%"))
        grid.add_row("status", self.note)
        return Panel(grid, title="dbstress-watch", subtitle=self.url, width=80)


def make_view(url, interval, plain):
    if plain or not sys.stdout.isatty():
        return PlainView(url)
    return LiveView(url, interval)

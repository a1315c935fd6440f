"""What the watcher shows of many instances: a live panel (rich) with the
whole run and one short row per instance, worst first when they do not all
fit the terminal; or, when stdout is not a terminal, one plain line per
interval for the whole and one per instance. Both fit in 80 columns. Called
from the watcher's one thread."""

import math
import sys
import time

from rich.console import Console, Group
from rich.live import Live
from rich.panel import Panel
from rich.progress_bar import ProgressBar
from rich.table import Table
from rich.text import Text

from .instances import worst_first
from .stats import fmt_bytes, fmt_duration, fmt_eta, fmt_num, fmt_share
from .view import FAIL_STYLE, PlainView

WIDTH = 80


def _rate(v):
    return "-" if v is None else f"{v:.1f}"


def whole_line(w, eta):
    """The whole run in one interval as key=value fields."""
    iv = w.iv
    n = len(w.rows)
    line = (f"{time.strftime('%H:%M:%S', time.localtime(iv.wall))} all "
            f"instances={n} up={w.up} down={w.down} full={w.full}/{n} "
            f"workers={int(iv.workers_started)}/{int(iv.workers_target)} eta={fmt_eta(eta)} "
            f"ok/s={iv.succeeded_per_s:.1f} failed/s={iv.failed_per_s:.1f} "
            f"ok={int(iv.succeeded_total)} failed={int(iv.failed_total)} "
            f"p50={fmt_duration(iv.p50)} p99={fmt_duration(iv.p99)} max={fmt_duration(iv.max)} "
            f"call_p99={fmt_duration(iv.call_p99)} busiest10s={fmt_share(iv.busiest_10s_share)} "
            f"waiting={fmt_num(iv.waiting, 0)} in_flight={fmt_num(iv.in_flight, 0)} "
            f"rss={fmt_bytes(iv.resident_bytes)} cpu={fmt_num(iv.cpu_percent)}%")
    kinds = [f"{k}={v:.1f}" for k, v in iv.failed_by_kind.items() if v > 0]
    if kinds:
        line += " failed_by_kind/s:" + ",".join(kinds)
    if w.down:
        line += " down:" + ",".join(w.down_names)
    return line


def instance_line(row, wall):
    """One instance in one interval as key=value fields."""
    head = f"{time.strftime('%H:%M:%S', time.localtime(wall))} instance={row.name}"
    if not row.up:
        return f"{head} state=down target={fmt_num(row.target, 0)}"
    iv = row.iv
    return (f"{head} state=up workers={int(iv.workers_started)}/{int(iv.workers_target)} "
            f"ok/s={_rate(iv.succeeded_per_s)} failed/s={_rate(iv.failed_per_s)} "
            f"ok={int(iv.succeeded_total)} failed={int(iv.failed_total)} "
            f"p50={fmt_duration(iv.p50)} p99={fmt_duration(iv.p99)} max={fmt_duration(iv.max)} "
            f"rss={fmt_bytes(iv.resident_bytes)}")


class PlainManyView(PlainView):
    def update(self, whole, eta):
        print(whole_line(whole, eta), file=self.out, flush=True)
        for row in whole.rows:
            print(instance_line(row, whole.iv.wall), file=self.out, flush=True)


class LiveManyView:
    """The live panel of many instances, redrawn on every update."""

    dedups = False

    def __init__(self, label, interval, console=None):
        self.label = label
        self.interval = interval
        self.console = console or Console()
        self.whole = None
        self.eta = None
        self.note = Text("waiting for the first two rounds", style="dim")
        self.samples = 0
        self.live = Live(self._render(), console=self.console, auto_refresh=False, transient=False)

    def __enter__(self):
        self.live.__enter__()
        return self

    def __exit__(self, *exc):
        self.live.update(self._render(), refresh=True)
        return self.live.__exit__(*exc)

    def update(self, whole, eta):
        self.whole, self.eta = whole, eta
        self.samples += 1
        if self.note.style != "bold red" or not whole.down:
            self.note = Text(f"ok, every {self.interval:g} s, {self.samples} intervals", style="green")
        self.live.update(self._render(), refresh=True)

    def message(self, text):
        self.note = Text(text, style="bold red")
        self.live.update(self._render(), refresh=True)

    def status(self, text):
        self.note = Text(text, style="yellow")
        self.live.update(self._render(), refresh=True)

    def _whole_grid(self):
        w = self.whole
        grid = Table.grid(padding=(0, 1))
        grid.add_column(style="bold cyan", no_wrap=True, min_width=9)
        grid.add_column()
        if w is None:
            return grid
        iv = w.iv
        n = len(w.rows)
        run = Text(f"{n} instances: {w.up} up, ")
        run.append(f"{w.down} down", style=FAIL_STYLE if w.down else "dim")
        run.append(f", {w.full} at full strength")
        if w.down:
            run.append(": " + ", ".join(w.down_names), style="bold red")
        run.truncate(66, overflow="ellipsis")
        grid.add_row("instances", run)
        started, target = int(iv.workers_started), int(iv.workers_target)
        bar = ProgressBar(total=max(target, 1), completed=started, width=28,
                          complete_style="green" if started < target else "bold green",
                          finished_style="bold green")
        pct = 100.0 * started / target if target else 0.0
        if w.down and started < target:
            eta = f"short: {w.down} down"  # no pace to tell while one is away
        else:
            eta = ("full strength" if self.eta == 0 else "stalled" if self.eta == math.inf
                   else f"full in {fmt_eta(self.eta)}")
        ramp = Table.grid(padding=(0, 1))
        ramp.add_row(bar, Text(f"{started}/{target} {pct:3.0f}% {eta}", overflow="ellipsis", no_wrap=True))
        grid.add_row("ramp", ramp)
        writes = Text()
        writes.append(f"{iv.succeeded_per_s:7.1f} ok/s  ", style="bold")
        writes.append(f"{iv.failed_per_s:.1f} failed/s", style=FAIL_STYLE if iv.failed_per_s > 0 else "dim")
        writes.append(f"  total {int(iv.succeeded_total)}", style="dim")
        if iv.failed_total:
            writes.append(" / ", style="dim")
            writes.append(f"{int(iv.failed_total)} failed", style="bold red")
        grid.add_row("writes", writes)
        kinds = [f"{k} {v:.1f}/s" for k, v in iv.failed_by_kind.items() if v > 0]
        if kinds:
            grid.add_row("failures", Text(", ".join(kinds), style="bold red", overflow="ellipsis", no_wrap=True))
        dur = Text()
        for label, v in (("p50", iv.p50), ("p99", iv.p99), ("max", iv.max), ("call p99", iv.call_p99)):
            dur.append(f"{label} ", style="dim")
            dur.append(f"{fmt_duration(v):>7}  ", style="bold")
        grid.add_row("duration", dur)
        grid.add_row("conns", Text(f"{fmt_num(iv.waiting, 0)} waiting, {fmt_num(iv.in_flight, 0)} in flight   "
                                   f"memory {fmt_bytes(iv.resident_bytes)}   cpu {fmt_num(iv.cpu_percent)}%",
                                   overflow="ellipsis", no_wrap=True))
        return grid

    def _instance_table(self, room):
        w = self.whole
        table = Table(box=None, padding=(0, 1), collapse_padding=True, show_edge=False, header_style="bold cyan",
                      pad_edge=False)
        table.add_column("instance", no_wrap=True, overflow="ellipsis", width=22)
        table.add_column("state", no_wrap=True, min_width=5)
        table.add_column("workers", no_wrap=True, justify="right", width=11)
        table.add_column("ok/s", no_wrap=True, justify="right", width=7)
        table.add_column("p99", no_wrap=True, justify="right", width=7)
        table.add_column("failed/s", no_wrap=True, justify="right", width=8)
        table.add_column("memory", no_wrap=True, justify="right", width=7)
        rows = w.rows
        hidden = []
        if len(rows) > room:
            ordered = worst_first(rows)
            shown_n = max(room - 1, 0)
            rows, hidden = ordered[:shown_n], ordered[shown_n:]
        for r in rows:
            if not r.up:
                table.add_row(Text(r.name, style="bold red"), Text("down", style=FAIL_STYLE),
                              f"-/{fmt_num(r.target, 0)}", "-", "-", "-", "-")
                continue
            iv = r.iv
            failed = Text(_rate(iv.failed_per_s), style=FAIL_STYLE if (iv.failed_per_s or 0) > 0 else "")
            table.add_row(r.name, Text("up", style="green"), f"{int(iv.workers_started)}/{int(iv.workers_target)}",
                          _rate(iv.succeeded_per_s), fmt_duration(iv.p99), failed, fmt_bytes(iv.resident_bytes))
        if hidden:
            down = sum(1 for r in hidden if not r.up)
            more = f"+{len(hidden)} more, " + (f"{down} down" if down else "all up")
            table.add_row(Text(more, style="bold red" if down else "dim"), "", "", "", "", "", "")
        return table

    def _render(self):
        grid = self._whole_grid()
        status = Table.grid(padding=(0, 1))
        status.add_column(style="bold cyan", no_wrap=True, min_width=9)
        status.add_column()
        status.add_row("status", self.note)
        parts = [grid]
        if self.whole is not None:
            # The panel's borders, the whole's rows, the table's header, the
            # status (as wrapped) and the line the cursor rests on.
            status_lines = max(1, math.ceil(len(self.note.plain) / (WIDTH - 14)))
            room = self.console.size.height - 2 - grid.row_count - 1 - status_lines - 1
            parts.append(self._instance_table(max(room, 1)))
        parts.append(status)
        return Panel(Group(*parts), title="dbstress-watch", subtitle=self.label[:60], width=WIDTH)


def make_many_view(label, interval, plain):
    if plain or not sys.stdout.isatty():
        return PlainManyView(label)
    return LiveManyView(label, interval)

"""What the watcher shows of many instances: a live panel (rich) with the
whole run and one short row per instance, worst first when they do not all
fit the terminal; or, when stdout is not a terminal, one plain line per
interval for the whole and one per instance. Both fit in 80 columns. Called
from the watcher's one thread."""

import math
import sys
import time

from rich.table import Table
from rich.text import Text

from .escape import shown
from .instances import worst_first
from .panel import FAIL_STYLE, WIDTH, LivePanel, duration_text, grid, ramp_row, writes_rows
from .units import fmt_bytes, fmt_duration, fmt_eta, fmt_num
from .view import PlainView, duration_fields, kind_fields


def _rate(v):
    return "-" if v is None else f"{v:.1f}"


def whole_line(w, eta):
    """The whole run in one interval as key=value fields."""
    iv = w.iv
    n = len(w.rows)
    line = (
        f"{time.strftime('%H:%M:%S', time.localtime(iv.wall))} all "
        f"instances={n} up={w.up} down={w.down} full={w.full}/{n} "
        f"workers={int(iv.workers_started)}/{int(iv.workers_target)} eta={fmt_eta(eta)} "
        f"ok/s={iv.succeeded_per_s:.1f} failed/s={iv.failed_per_s:.1f} "
        f"ok={int(iv.succeeded_total)} failed={int(iv.failed_total)} {duration_fields(iv)} "
        f"rss={fmt_bytes(iv.resident_bytes)} cpu={fmt_num(iv.cpu_percent)}%" + kind_fields(iv)
    )
    if w.down:
        line += " down:" + ",".join(w.down_names)
    if w.last_seen_names:
        line += " last_seen:" + ",".join(w.last_seen_names)  # their writes so far, in ok= and failed=
    return line


def instance_line(row, wall):
    """One instance in one interval as key=value fields."""
    head = f"{time.strftime('%H:%M:%S', time.localtime(wall))} instance={row.name}"
    if not row.up:
        line = f"{head} state=down target={fmt_num(row.target, 0)}"
        if row.last is not None:
            line += f" last_seen_ok={int(row.last.succeeded_total)} last_seen_failed={int(row.last.failed_total)}"
        return line
    iv = row.iv
    return (
        f"{head} state=up workers={int(iv.workers_started)}/{int(iv.workers_target)} "
        f"ok/s={_rate(iv.succeeded_per_s)} failed/s={_rate(iv.failed_per_s)} "
        f"ok={int(iv.succeeded_total)} failed={int(iv.failed_total)} "
        f"p50={fmt_duration(iv.p50)} p99={fmt_duration(iv.p99)} max={fmt_duration(iv.max)} "
        f"rss={fmt_bytes(iv.resident_bytes)}"
    )


class PlainManyView(PlainView):
    def update(self, whole, eta):
        print(shown(whole_line(whole, eta)), file=self.out, flush=True)
        for row in whole.rows:
            print(shown(instance_line(row, whole.iv.wall)), file=self.out, flush=True)


class LiveManyView(LivePanel):
    """The live panel of many instances: the whole, then one row per
    instance as many as the terminal holds."""

    def __init__(self, label, interval, console=None):
        super().__init__(shown(label, 60), interval, "waiting for the first two rounds", console)

    def keeps_message(self, whole):
        return self.note.style == "bold red" and bool(whole.down)

    def _whole_grid(self):
        w = self.whole
        g = grid()
        iv = w.iv
        n = len(w.rows)
        run = Text(f"{n} instances: {w.up} up, ")
        run.append(f"{w.down} down", style=FAIL_STYLE if w.down else "dim")
        run.append(f", {w.full} at full strength")
        if w.down:
            run.append(": " + ", ".join(shown(n) for n in w.down_names), style="bold red")
        run.truncate(66, overflow="ellipsis")
        g.add_row("instances", run)
        short = None
        if w.down and iv.workers_started < iv.workers_target:
            short = f"short: {w.down} down"  # no pace to tell while one is away
        ramp_row(g, iv, self.eta, 28, short)
        writes_rows(g, iv, len(w.last_seen_names))
        g.add_row("duration", duration_text(iv, 7))
        g.add_row(
            "conns",
            Text(
                f"{fmt_num(iv.waiting, 0)} waiting, {fmt_num(iv.in_flight, 0)} in flight   "
                f"memory {fmt_bytes(iv.resident_bytes)}   cpu {fmt_num(iv.cpu_percent)}%",
                overflow="ellipsis",
                no_wrap=True,
            ),
        )
        return g

    def _instance_table(self, room):
        w = self.whole
        table = Table(
            box=None, padding=(0, 1), collapse_padding=True, show_edge=False, header_style="bold cyan", pad_edge=False
        )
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
                table.add_row(
                    Text(shown(r.name), style="bold red"),
                    Text("down", style=FAIL_STYLE),
                    f"-/{fmt_num(r.target, 0)}",
                    "-",
                    "-",
                    "-",
                    "-",
                )
                continue
            iv = r.iv
            failed = Text(_rate(iv.failed_per_s), style=FAIL_STYLE if (iv.failed_per_s or 0) > 0 else "")
            table.add_row(
                Text(shown(r.name)),
                Text("up", style="green"),
                f"{int(iv.workers_started)}/{int(iv.workers_target)}",
                _rate(iv.succeeded_per_s),
                fmt_duration(iv.p99),
                failed,
                fmt_bytes(iv.resident_bytes),
            )
        if hidden:
            down = sum(1 for r in hidden if not r.up)
            more = f"+{len(hidden)} more, " + (f"{down} down" if down else "all up")
            table.add_row(Text(more, style="bold red" if down else "dim"), "", "", "", "", "", "")
        return table

    def body(self):
        if self.whole is None:
            return []
        g = self._whole_grid()
        # The panel's borders, the whole's rows, the table's header, the
        # status (as wrapped) and the line the cursor rests on.
        status_lines = max(1, math.ceil(len(self.note.plain) / (WIDTH - 14)))
        room = self.console.size.height - 2 - g.row_count - 1 - status_lines - 1
        return [g, self._instance_table(max(room, 1))]


def make_many_view(label, interval, plain):
    if plain or not sys.stdout.isatty():
        return PlainManyView(label)
    return LiveManyView(label, interval)

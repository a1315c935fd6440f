"""The live panel's common parts for one instance (view.py) and many
(view_many.py): the redraw on each round and message, the status row, and
the rows of the run's figures (ramp, writes, failures, durations). A view
subclasses LivePanel and gives its body; all of it fits in 80 columns and
is called from the watch's one thread."""

import math
import sys
import termios

from rich.console import Console, Group
from rich.live import Live
from rich.panel import Panel
from rich.progress_bar import ProgressBar
from rich.table import Table
from rich.text import Text

from .escape import shown
from .units import fmt_duration, fmt_eta

FAIL_STYLE = "bold bright_white on red"
WIDTH = 80


def grid():
    """A two-column grid: a cyan label and its text."""
    g = Table.grid(padding=(0, 1))
    g.add_column(style="bold cyan", no_wrap=True, min_width=9)
    g.add_column()  # a long message wraps
    return g


def eta_text(eta):
    if eta == 0:
        return "full strength"
    if eta == math.inf:
        return "stalled"
    return f"full in {fmt_eta(eta)}"


def ramp_row(g, iv, eta, bar_width, note=None):
    """The ramp's bar and count; `note` in place of the time to full
    strength when given."""
    started, target = int(iv.workers_started), int(iv.workers_target)
    bar = ProgressBar(
        total=max(target, 1),
        completed=started,
        width=bar_width,
        complete_style="green" if started < target else "bold green",
        finished_style="bold green",
    )
    pct = 100.0 * started / target if target else 0.0
    ramp = Table.grid(padding=(0, 1))
    ramp.add_row(
        bar, Text(f"{started}/{target} {pct:3.0f}% {note or eta_text(eta)}", overflow="ellipsis", no_wrap=True)
    )
    g.add_row("ramp", ramp)


def writes_rows(g, iv, last_seen=0):
    """The writes per second by outcome and so far (`last_seen`: of how many
    instances down the writes so far count as last seen), and the failures
    by kind when there are any."""
    writes = Text()
    writes.append(f"{iv.succeeded_per_s:7.1f} ok/s  ", style="bold")
    writes.append(f"{iv.failed_per_s:.1f} failed/s", style=FAIL_STYLE if iv.failed_per_s > 0 else "dim")
    writes.append(f"  total {int(iv.succeeded_total)}", style="dim")
    if iv.failed_total:
        writes.append(" / ", style="dim")
        writes.append(f"{int(iv.failed_total)} failed", style="bold red")
    if last_seen:
        writes.append(f" ({last_seen} down: as last seen)", style="dim")
    g.add_row("writes", writes)
    kinds = [f"{k} {v:.1f}/s" for k, v in iv.failed_by_kind.items() if v > 0]
    if kinds:
        g.add_row("failures", Text(", ".join(kinds), style="bold red", overflow="ellipsis", no_wrap=True))


def duration_text(iv, width):
    """p50, p99, max and call p99, each right-aligned in `width`."""
    dur = Text()
    for label, v in (("p50", iv.p50), ("p99", iv.p99), ("max", iv.max), ("call p99", iv.call_p99)):
        dur.append(f"{label} ", style="dim")
        dur.append(f"{fmt_duration(v):>{width}}  ", style="bold")
    return dur


class LivePanel:
    """A panel redrawn on every round and message. Subclasses set `title`
    and give body(), the renderables above the status row."""

    dedups = False  # the status row shows every try

    def __init__(self, subtitle, interval, waiting, console=None):
        self.subtitle = Text(shown(subtitle))  # never read as markup
        self.interval = interval
        self.console = console or Console()
        self.whole = None
        self.eta = None
        self.note = Text(waiting, style="dim")
        self.samples = 0
        self.live = Live(self._render(), console=self.console, auto_refresh=False, transient=False)

    def __enter__(self):
        self._quiet_terminal()
        self.live.__enter__()
        return self

    def __exit__(self, *exc):
        try:
            self.live.update(self._render(), refresh=True)
            return self.live.__exit__(*exc)
        finally:
            self._restore_terminal()

    def _quiet_terminal(self):
        """Turns the terminal's echo off while the panel is drawn: an echoed
        ^C (or any key) past the panel's last column moves the cursor a
        line down, and the last redraw would then start a line too low,
        leaving a second top border above it."""
        self.saved_tty = None
        try:
            if sys.stdin.isatty():
                self.saved_tty = termios.tcgetattr(sys.stdin)
                quiet = termios.tcgetattr(sys.stdin)
                quiet[3] &= ~termios.ECHO
                termios.tcsetattr(sys.stdin, termios.TCSANOW, quiet)
        except (termios.error, OSError, ValueError):
            self.saved_tty = None

    def _restore_terminal(self):
        if self.saved_tty is not None:
            try:
                termios.tcsetattr(sys.stdin, termios.TCSANOW, self.saved_tty)
            except (termios.error, OSError, ValueError):
                pass

    def keeps_message(self, whole):
        """Whether an update leaves the last message in the status row."""
        return False

    def update(self, whole, eta):
        self.whole, self.eta = whole, eta
        self.samples += 1
        if not self.keeps_message(whole):
            self.note = Text(f"ok, every {self.interval:g} s, {self.samples} intervals", style="green")
        self._draw()

    def message(self, text):
        self.note = Text(shown(text), style="bold red")
        self._draw()

    def status(self, text):
        self.note = Text(shown(text), style="yellow")
        self._draw()

    def _draw(self):
        self.live.update(self._render(), refresh=True)

    def status_grid(self):
        g = grid()
        g.add_row("status", self.note)
        return g

    def body(self):
        return []

    def _render(self):
        return Panel(
            Group(*self.body(), self.status_grid()), title="dbstress-watch", subtitle=self.subtitle, width=WIDTH
        )

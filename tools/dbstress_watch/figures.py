"""The catalogue of a run's figures, each figure one row: the one name that
--threshold, the summary JSON, compare, the summary's table, the report's
CSV and the plain lines use; its kind (units.py: its unit, how it is shown
and held in JSON); the direction in which it gets worse; its label in the
summary's table; how it is taken from a phase (summary.Phase); whether it
only grows within a phase (counts and peaks: an upper limit crossed stays
crossed); what it needs before it is known; and its key in version 1 of the
summary JSON, which compare still reads.

Families make a row for each member on lookup: pN, call_pN, wait_pN (N in
(0, 100)), failed_KIND, failed_KIND_rate and failed_KIND_ratio. SUMMARY is
the rows the summary JSON holds, in its order. Pure; any thread."""

import re
from dataclasses import dataclass
from typing import Callable

from .scrape import FAILURE_KINDS
from .stats import highest, quantile

NO_WRITES = "no writes to take it from"


@dataclass(frozen=True)
class Figure:
    name: str
    kind: str  # units.KINDS
    worse: str  # "up" or "down"
    label: str  # as the summary's table shows it
    take: Callable  # Phase -> value in the kind's unit, or None while unknown
    grows: bool = False  # never goes down within a phase
    compared: bool = False  # set side by side by compare
    table: bool = False  # a row of the summary's table
    needs: str = NO_WRITES  # why it is None, when it is
    v1: str | None = None  # its key in a version 1 summary


def _per_second(n, phase):
    return n / phase.seconds if phase.seconds else None


def _share(n, phase):
    writes = phase.succeeded + phase.failed
    return n / writes if writes else None


HISTOGRAMS = {
    "": ("durations", "write duration (slot wait and call)", ""),
    "call_": ("calls", "the client call alone", "call "),
    "wait_": ("waits", "the slot wait for a connection", "slot wait "),
}


def _duration(prefix, which, **kw):
    """pN or max of one histogram (prefix "", call_ or wait_)."""
    buckets, _, label = HISTOGRAMS[prefix]
    name = f"{prefix}{which}"
    if which == "max":
        return Figure(
            name,
            "duration",
            "up",
            f"{label}max",
            lambda ph: highest(getattr(ph, buckets)),
            grows=True,
            v1=f"{name}_s",
            **kw,
        )
    q = float(which[1:]) / 100
    return Figure(
        name, "duration", "up", f"{label}{which}", lambda ph: quantile(q, getattr(ph, buckets)), v1=f"{name}_s", **kw
    )


def _failed(kind, suffix, **kw):
    """failed[_KIND][_rate|_ratio]."""
    name = "failed" + (f"_{kind}" if kind else "") + suffix
    count = (lambda ph: ph.by_kind[kind]) if kind else (lambda ph: ph.failed)
    what = f"failed {kind}" if kind else "failed"
    if suffix == "_rate":
        return Figure(
            name,
            "rate",
            "up",
            f"{what} rate",
            lambda ph: _per_second(count(ph), ph),
            v1="failed_per_s" if not kind else None,
            **kw,
        )
    if suffix == "_ratio":
        return Figure(
            name, "share", "up", f"{what} share", lambda ph: _share(count(ph), ph), v1=name if not kind else None, **kw
        )
    return Figure(name, "count", "up", what, count, grows=True, needs="", v1=name if not kind else None, **kw)


SUMMARY = (
    Figure(
        "writes",
        "count",
        "down",
        "writes",
        lambda ph: ph.succeeded + ph.failed,
        grows=True,
        table=True,
        needs="",
        v1="writes",
    ),
    Figure(
        "succeeded",
        "count",
        "down",
        "succeeded",
        lambda ph: ph.succeeded,
        grows=True,
        table=True,
        needs="",
        v1="succeeded",
    ),
    _failed(None, "", compared=True, table=True),
    Figure(
        "writes_per_s",
        "rate",
        "down",
        "rate",
        lambda ph: _per_second(ph.succeeded + ph.failed, ph),
        compared=True,
        table=True,
        v1="writes_per_s",
    ),
    _failed(None, "_rate", compared=True, table=True),
    _failed(None, "_ratio", compared=True, table=True),
    _duration("", "p50", compared=True, table=True),
    _duration("", "p90", compared=True, table=True),
    _duration("", "p99", compared=True, table=True),
    _duration("", "max", compared=True, table=True),
    _duration("call_", "p50"),
    _duration("call_", "p99", compared=True, table=True),
    _duration("call_", "max"),
    _duration("wait_", "p50"),
    _duration("wait_", "p99", compared=True, table=True),
    _duration("wait_", "max", table=True),
    Figure(
        "pace",
        "share",
        "down",
        "pace",
        lambda ph: ph.pace,
        compared=True,
        table=True,
        needs="not known before a whole period of the plan is watched (--write-every plus the writes' duration)",
        v1="pace",
    ),
    Figure(
        "bunching",
        "share",
        "up",
        "bunching",
        lambda ph: ph.bunching,
        grows=True,
        compared=True,
        table=True,
        needs="not known before a minute of writes after the first one",
        v1="bunching",
    ),
    Figure(
        "rss",
        "bytes",
        "up",
        "peak memory",
        lambda ph: ph.peak_rss,
        grows=True,
        compared=True,
        table=True,
        needs="no resident memory read",
        v1="peak_resident_bytes",
    ),
    Figure(
        "threads",
        "count",
        "up",
        "peak threads",
        lambda ph: ph.peak_threads,
        grows=True,
        compared=True,
        table=True,
        needs="no thread count read",
        v1="peak_threads",
    ),
    Figure(
        "waiting",
        "count",
        "up",
        "peak waiting",
        lambda ph: ph.peak_waiting,
        grows=True,
        needs="no count of writes waiting read",
        v1="peak_waiting",
    ),
)
BY_NAME = {f.name: f for f in SUMMARY}

KINDS = "|".join(FAILURE_KINDS)
DURATION_NAME = re.compile(r"(call_|wait_)?(p(\d+(?:\.\d+)?)|max)")
FAILED_NAME = re.compile(rf"failed(?:_({KINDS}))?(_rate|_ratio)?")
# What --threshold takes, in the words of its error message.
NAMES_HELP = (
    "pN, max, call_pN, call_max, wait_pN, wait_max, failed[_KIND][_rate|_ratio], writes, succeeded, "
    "writes_per_s, pace, bunching, rss, threads or waiting"
)


def lookup(name):
    """The figure named `name`, of the catalogue or one of its families;
    None when there is none."""
    if name in BY_NAME:
        return BY_NAME[name]
    m = DURATION_NAME.fullmatch(name)
    if m:
        if m[3] is not None and not 0 < float(m[3]) < 100:
            return None
        return _duration(m[1] or "", m[2])
    m = FAILED_NAME.fullmatch(name)
    if m:
        return _failed(m[1], m[2] or "")
    return None


def by_v1(key):
    """The row whose version 1 key is `key`, or None."""
    return next((f for f in SUMMARY if f.v1 == key), None)

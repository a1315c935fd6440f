"""Thresholds on a run's figures: the grammar of --threshold, and the texts
of figures and limits in the units a person reads. Pure functions.

    EXPR   = [PHASE ":"] FIGURE OP VALUE
    PHASE  = "full" | "ramp" | "run"   (none: "run", the whole run)
    OP     = "<" | "<=" | ">" | ">="   (what must hold)

FIGURES (each over the phase's intervals; see GRAMMAR for the units)."""

import math
import operator
import re
from dataclasses import dataclass

from .scrape import FAILURE_KINDS
from .stats import fmt_bytes, fmt_duration

OPS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}

GRAMMAR = """\
thresholds (--threshold EXPR, any number of times; all must hold):
  EXPR = [PHASE:]FIGURE OP VALUE, as p99<250ms, failed_ratio<0.001,
  full:p99<100ms, full:pace>=0.95, rss<2GB
  PHASE  run (the default: the whole run watched), ramp (until all workers
         have started), full (full strength: every interval after that)
  OP     < <= > >=  (what must hold)
  FIGURE and its VALUE:
    pN, max            write duration (slot wait and call) from the phase's
                       summed histogram: N in (0, 100), as p50, p99, p99.9;
                       max is the highest bucket's bound (beyond the last
                       bound it is infinite); VALUE with its unit: us, ms, s
    call_pN, call_max  the client call alone
    wait_pN, wait_max  the slot wait (for a connection), before the call
    failed             failed writes, a count (failed<1: none)
    failed_rate        failed writes per second (VALUE, optionally /s)
    failed_ratio       failed writes' share of all writes: 0.001 or 0.1%%
    failed_KIND, failed_KIND_rate, failed_KIND_ratio
                       the same for one kind: %s
    writes, writes_per_s
                       all writes (succeeded and failed), their rate
    pace               writes against those due: each worker writes once
                       every --write-every S plus its write's duration, the
                       first time S after its start; 1 (or 100%%) on time
    bunching           the highest share of a minute's writes in its
                       busiest 10 s (about 0.17 when spread evenly), from a
                       minute after the first write on
    rss                the peak resident memory (of all instances): B, kB,
                       MB, GB, KiB, MiB, GiB
    threads, waiting   the peak of the process's threads, of the writes
                       waiting for a connection
  A bad expression is refused at the start, with exit status 2.""" % ", ".join(FAILURE_KINDS)

EXPR = re.compile(r"\s*(?:(run|ramp|full)\s*:)?\s*([a-z][a-z0-9_.]*)\s*(<=|>=|<|>)\s*"
                  r"([0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE]([+-]?[0-9]+))?\s*([a-zA-Zµ%/]*)\s*")
EXAMPLE = "[full:|ramp:]FIGURE OP VALUE, as p99<250ms, failed_ratio<0.001 or full:p99<100ms"
DURATION_UNITS = {"us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0}
BYTE_UNITS = {"": 1, "B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
KINDS = "|".join(FAILURE_KINDS)


class BadThreshold(ValueError):
    """An expression that is not a threshold; str() says what was expected."""


@dataclass(frozen=True)
class Threshold:
    text: str  # as given
    phase: str  # run, ramp or full
    figure: str
    op: str
    limit: float  # in the figure's own unit: seconds, a fraction, bytes, a count
    kind: str  # duration, count, rate, share, bytes

    def holds(self, value):
        return OPS[self.op](value, self.limit)

    def show(self, value):
        """A value of the figure in its unit."""
        return show(self.kind, value)


def kind_of(figure):
    """The kind of a figure's values, or None when it is no figure."""
    if re.fullmatch(r"(call_|wait_)?(p(\d+(\.\d+)?)|max)", figure):
        m = re.fullmatch(r"(?:call_|wait_)?p(\d+(?:\.\d+)?)", figure)
        return "duration" if m is None or 0 < float(m[1]) < 100 else None
    m = re.fullmatch(rf"failed(_({KINDS}))?(_rate|_ratio)?", figure)
    if m:
        return {"_rate": "rate", "_ratio": "share"}.get(m[3], "count")
    return {"writes": "count", "writes_per_s": "rate", "pace": "share", "bunching": "share", "rss": "bytes",
            "threads": "count", "waiting": "count"}.get(figure)


def parse(text):
    """The Threshold of an expression; BadThreshold saying what was
    expected."""
    m = EXPR.fullmatch(text)
    if not m:
        raise BadThreshold(f"{text!r} is not a threshold: expected {EXAMPLE} (OP one of < <= > >=)")
    phase, figure, op, digits, exponent, unit = m.groups()
    kind = kind_of(figure)
    if kind is None:
        raise BadThreshold(f"{text!r}: no figure {figure!r}: expected pN, max, call_pN, call_max, wait_pN, "
                           f"wait_max, failed[_KIND][_rate|_ratio], writes, writes_per_s, pace, bunching, rss, "
                           f"threads or waiting (see --help)")
    number = float(digits) * (10 ** int(exponent) if exponent else 1)
    if kind == "duration":
        if unit not in DURATION_UNITS:
            raise BadThreshold(f"{text!r}: a duration needs its unit, us, ms or s (as {figure}<250ms)")
        limit = number * DURATION_UNITS[unit]
    elif kind == "share":
        if unit not in ("", "%"):
            raise BadThreshold(f"{text!r}: {figure} is a share: a fraction (0.001) or a percentage (0.1%)")
        limit = number / 100 if unit == "%" else number
    elif kind == "rate":
        if unit not in ("", "/s"):
            raise BadThreshold(f"{text!r}: {figure} is per second: a number, optionally with /s")
        limit = number
    elif kind == "bytes":
        if unit not in BYTE_UNITS:
            raise BadThreshold(f"{text!r}: memory in B, kB, MB, GB, KiB, MiB or GiB (as rss<2GB)")
        limit = number * BYTE_UNITS[unit]
    else:
        if unit:
            raise BadThreshold(f"{text!r}: {figure} is a count: a number without a unit")
        limit = number
    return Threshold(text=text.strip(), phase=phase or "run", figure=figure, op=op, limit=limit, kind=kind)


def fmt_share(v):
    """A fraction as a percentage with the digits a small one needs: 17 %,
    2.5 %, 0.1 %, 0.0012 %."""
    if v is None:
        return "-"
    pct = v * 100
    if pct == 0 or pct >= 10:
        return f"{pct:.0f} %"
    digits = max(1, 2 - math.floor(math.log10(pct)))
    return f"{pct:.{digits}f}".rstrip("0").rstrip(".") + " %"


def fmt_count(v):
    return "-" if v is None else f"{v:,.0f}" if abs(v - round(v)) < 1e-6 or abs(v) >= 100 else f"{v:.2f}"


def show(kind, value):
    if value is None:
        return "-"
    if kind == "duration":
        return fmt_duration(value)
    if kind == "share":
        return fmt_share(value)
    if kind == "rate":
        return f"{value:.2f}/s" if value < 100 else f"{value:,.0f}/s"
    if kind == "bytes":
        return fmt_bytes(value)
    return fmt_count(value)

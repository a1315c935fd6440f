"""Thresholds on a run's figures: the grammar of --threshold, read into a
Threshold of a figure of the catalogue (figures.py) with its limit in the
figure's unit (units.py), and how a value is judged against it. Pure
functions.

    EXPR   = [PHASE ":"] FIGURE OP VALUE
    PHASE  = "full" | "ramp" | "run"   (none: "run", the whole run)
    OP     = "<" | "<=" | ">" | ">="   (what must hold)

FIGURES (each over the phase's intervals; see GRAMMAR for the units)."""

import math
import operator
import re
from dataclasses import dataclass

from . import figures
from .scrape import FAILURE_KINDS
from .units import Within, show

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
    writes, writes_per_s, succeeded
                       all writes (succeeded and failed), their rate; the
                       writes that succeeded
    pace               writes against those due: each worker writes once
                       every --write-every S plus its write's duration, the
                       first time S after its start; 1 (or 100%%) on time;
                       over the phase's last whole periods, unknown before
                       one
    bunching           the highest share of a minute's writes in its
                       busiest 10 s (about 0.17 when spread evenly), from a
                       minute after the first write on
    rss                the peak resident memory (of all instances): B, kB,
                       MB, GB, KiB, MiB, GiB
    threads, waiting   the peak of the process's threads, of the writes
                       waiting for a connection
  A bad expression is refused at the start, with exit status 2, and so is
  a VALUE past %g in its unit. While the watch goes, a figure that can
  still come back is not taken as crossed before its phase has lasted one
  period of the plan with writes (--write-every plus the writes'
  duration); a count or a peak past an upper limit is crossed at once.""" % (
    ", ".join(FAILURE_KINDS),
    1e18,
)

EXPR = re.compile(
    r"\s*(?:(run|ramp|full)\s*:)?\s*([a-z][a-z0-9_.]*)\s*(<=|>=|<|>)\s*"
    r"([0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE]([+-]?[0-9]+))?\s*([a-zA-Zµ%/]*)\s*"
)
EXAMPLE = "[full:|ramp:]FIGURE OP VALUE, as p99<250ms, failed_ratio<0.001 or full:p99<100ms"
DURATION_UNITS = {"us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0}
BYTE_UNITS = {"": 1, "B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
MAX_LIMIT = 1e18  # in the figure's unit: past it a limit is no limit, and a float no longer counts writes
MAX_NUMBER_TEXT = 40  # characters of VALUE's number, exponent included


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
        """True when `value` holds the threshold, False when it crosses it,
        None when it cannot be told: a Within (a Below: from 0 to its
        bound) with the limit inside its range."""
        if isinstance(value, Within):
            low, high = OPS[self.op](value.low, self.limit), OPS[self.op](value.high, self.limit)
            return low if low == high else None
        return OPS[self.op](value, self.limit)

    def show(self, value):
        """A value of the figure in its unit."""
        return show(self.kind, value)


def kind_of(figure):
    """The kind of a figure's values, or None when it is no figure."""
    f = figures.lookup(figure)
    return None if f is None else f.kind


def _number(text, digits, exponent):
    """VALUE's number, finite and within MAX_LIMIT; BadThreshold if not."""
    written = digits + (f"e{exponent}" if exponent else "")
    if len(written) > MAX_NUMBER_TEXT:
        raise BadThreshold(f"{text.strip()[:60]!r}: a value of at most {MAX_NUMBER_TEXT} characters (as 250ms or 1e6)")
    number = float(written)  # an exponent of any size is no work for float()
    if not math.isfinite(number) or number > MAX_LIMIT:
        raise BadThreshold(f"{text!r}: the value is past {MAX_LIMIT:g}, no limit a run can reach")
    return number


def parse(text):
    """The Threshold of an expression; BadThreshold saying what was
    expected."""
    m = EXPR.fullmatch(text)
    if not m:
        raise BadThreshold(f"{text[:80]!r} is not a threshold: expected {EXAMPLE} (OP one of < <= > >=)")
    phase, figure, op, digits, exponent, unit = m.groups()
    kind = kind_of(figure)
    if kind is None:
        raise BadThreshold(f"{text!r}: no figure {figure!r}: expected {figures.NAMES_HELP} (see --help)")
    number = _number(text, digits, exponent)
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
    if not math.isfinite(limit) or limit > MAX_LIMIT:
        raise BadThreshold(f"{text!r}: the value is past {MAX_LIMIT:g} in its unit, no limit a run can reach")
    return Threshold(text=text.strip(), phase=phase or "run", figure=figure, op=op, limit=limit, kind=kind)

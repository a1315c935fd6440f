"""The units of the watch's figures: the kinds a figure's values come in
(a duration, a count, a rate, a share, bytes), how a value of each kind is
shown to a person (show, and the formatters it uses, never in exponent
form) and how it is held in the summary JSON (to_json, from_json). A
duration below the histograms' first bound is a Below, shown as "<0.5ms",
as max is shown at a bound; a value known to a range, a Within. Pure functions; any thread."""

import math

KINDS = ("duration", "count", "rate", "share", "bytes")


class Within(float):
    """A value known only to lie from `low` to `high`: its float value is
    the best estimate between them (a pace from workers whose start is
    known to the interval). Arithmetic on it gives a plain float."""

    def __new__(cls, value, low, high):
        v = super().__new__(cls, value)
        v.low, v.high = low, high
        return v

    def __repr__(self):
        return f"Within({float(self)!r}, {self.low!r}, {self.high!r})"


class Below(Within):
    """A duration known only to lie below a histogram bound (a quantile in
    the first bucket, which holds everything from 0 up to it): its value is
    that bound."""

    def __new__(cls, bound):
        return super().__new__(cls, bound, 0.0, bound)

    def __repr__(self):
        return f"Below({float(self)!r})"


def _three_digits(x):
    """x (0 <= x < 1000) with three significant digits at most, never in
    exponent form: 945, 12.5, 2.75, 0.25."""
    text = f"{x:.0f}" if x >= 99.95 else f"{x:.1f}" if x >= 9.995 else f"{x:.2f}" if x >= 0.995 else f"{x:.3f}"
    return text.rstrip("0").rstrip(".") if "." in text else text


def fmt_duration(s):
    """Seconds as a person reads them, never in exponent form: 0.25ms,
    3.75ms, 125ms, 2.5s, 60s, 1m45s, 5h30m; >60s beyond the histograms' last
    bound (inf); <0.5ms below the first (a Below); '-' for none."""
    if s is None:
        return "-"
    if isinstance(s, Below):
        return "<" + fmt_duration(float(s))
    if math.isinf(s):
        return ">60s"
    if s < 0.9995:
        return f"{_three_digits(s * 1000)}ms"
    if s < 99.95:
        return f"{_three_digits(s)}s"
    s = int(round(s))
    if s < 3600:
        return f"{s // 60}m{s % 60:02d}s"
    return f"{s // 3600}h{s % 3600 // 60:02d}m"


def fmt_eta(s):
    if s is None:
        return "-"
    if math.isinf(s):
        return "stalled"
    s = int(round(s))
    h, rem = divmod(s, 3600)
    m, sec = divmod(rem, 60)
    return f"{h}h{m:02d}m" if h else f"{m}m{sec:02d}s"


def fmt_bytes(b):
    if b is None:
        return "-"
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if b >= size:
            return f"{b / size:.1f}{unit}"
    return f"{b:.0f}B"


def fmt_num(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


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


def fmt_rate(v):
    """Per second: 0.25/s, 37.50/s, 1,250/s."""
    if v is None:
        return "-"
    return f"{v:.2f}/s" if v < 100 else f"{v:,.0f}/s"


FORMATS = {"duration": fmt_duration, "count": fmt_count, "rate": fmt_rate, "share": fmt_share, "bytes": fmt_bytes}


def show(kind, value):
    """A value of a figure of `kind` as a person reads it; '-' for none."""
    return "-" if value is None else FORMATS[kind](value)


def to_json(kind, value):
    """A figure's value for the summary JSON, which holds finite numbers
    only: a duration beyond the last bound is the string "+Inf", one below
    the first "<BOUND" (seconds); a whole count an integer, other values
    numbers to 6 digits."""
    if value is None:
        return None
    if kind == "duration" and isinstance(value, Below):
        return f"<{float(value):.6g}"
    if kind == "duration" and math.isinf(value):
        return "+Inf"
    if not math.isfinite(value):
        raise ValueError(f"a {kind} of {value!r} has no place in the summary")
    if kind == "count" and abs(value - round(value)) < 1e-6:
        return int(round(value))
    return float(f"{value:.6g}")


def from_json(kind, v):
    """A value of the summary JSON back as to_json made it (Below for
    "<BOUND", inf for "+Inf"); None for null. ValueError for what to_json
    cannot have made: a wrong type, not finite, negative, a share above 1
    where one cannot be."""
    if v is None:
        return None
    if kind == "duration" and isinstance(v, str):
        if v == "+Inf":
            return math.inf
        if v.startswith("<") and len(v) <= 32:
            try:
                bound = float(v[1:])
            except ValueError:
                bound = math.nan
            if math.isfinite(bound) and bound > 0:
                return Below(bound)
        raise ValueError(f'{v!r} is not a duration (seconds, "+Inf" or "<BOUND")')
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ValueError(f"{v!r} is not a number")
    v = float(v)
    if not math.isfinite(v) or v < 0:
        raise ValueError(f"{v!r} is not a {kind} (a finite number, not negative)")
    return v

"""dbstress-watch compare BASE.json NEW.json: two runs' summaries
(--summary-json) side by side, figure by figure with its change, and exit
status 1 when a figure got worse beyond its tolerance: for a nightly job
that guards against regressions of the deployment under test. Exit 2 when
a file is not a summary of this schema."""

import argparse
import json
import math
import sys

from .results import SCHEMA, VERSION
from .stats import fmt_bytes, fmt_duration
from .summary import PHASE_NAMES, PHASES
from .thresholds import fmt_count, fmt_share

# (figure of a phase, what worse is: "up" or "down", how it is shown)
FIGURES = [
    ("p50_s", "up", "duration"), ("p90_s", "up", "duration"), ("p99_s", "up", "duration"),
    ("max_s", "up", "duration"), ("call_p99_s", "up", "duration"), ("wait_p99_s", "up", "duration"),
    ("failed", "up", "count"), ("failed_ratio", "up", "share"), ("failed_per_s", "up", "rate"),
    ("writes_per_s", "down", "rate"), ("pace", "down", "share"), ("bunching", "up", "share"),
    ("peak_resident_bytes", "up", "bytes"), ("peak_threads", "up", "count"),
]
NAMES = {f: f for f, _, _ in FIGURES}
DEFAULT_TOLERANCE = 0.10

EPILOG = f"""\
figures compared (of one phase; worse is up unless said): p50_s, p90_s,
  p99_s, max_s, call_p99_s, wait_p99_s, failed, failed_ratio, failed_per_s,
  writes_per_s (worse down), pace (worse down), bunching,
  peak_resident_bytes, peak_threads.
tolerance: how much worse a figure may get, relative to the base:
  --tolerance 10% (the default, {DEFAULT_TOLERANCE:.0%}) for every figure,
  --tolerance p99_s=25% for one (given any number of times). A figure that
  was 0 in the base and is not now (failed writes, say) is worse beyond
  any tolerance; one missing in either run is shown and not judged.
phase: full strength when both runs reached it, else the whole run
  (--phase run|ramp|full to choose).
exit status: 0 no figure worse beyond its tolerance, 1 one or more, 2 a file
  that cannot be read as a summary (schema {SCHEMA} version {VERSION}) or
  a phase missing in one of them."""


def _tolerance(text):
    text = text.strip()
    pct = text.endswith("%")
    try:
        v = float(text.rstrip("%"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a tolerance: a share as 10% or 0.1") from None
    v = v / 100 if pct else v
    if v < 0 or math.isnan(v):
        raise argparse.ArgumentTypeError(f"{text!r}: a tolerance is not negative")
    return v


def parse_args(argv):
    p = argparse.ArgumentParser(prog="dbstress-watch compare",
                                description="Two runs' summaries side by side; exit 1 when one got worse.",
                                epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("base", help="the baseline's summary (--summary-json)")
    p.add_argument("new", help="the new run's summary")
    p.add_argument("--tolerance", action="append", default=[], metavar="[FIGURE=]PCT",
                   help="how much worse a figure may get (default 10%%)")
    p.add_argument("--phase", choices=PHASES, help="the phase to compare (default: full strength when both "
                                                   "reached it, else the whole run)")
    args = p.parse_args(argv)
    args.default, args.each = DEFAULT_TOLERANCE, {}
    for t in args.tolerance:
        name, eq, value = t.rpartition("=")
        try:
            v = _tolerance(value)
        except argparse.ArgumentTypeError as e:
            p.error(f"--tolerance {e}")
        if not eq:
            args.default = v
        elif name in NAMES:
            args.each[name] = v
        else:
            p.error(f"--tolerance {t!r}: no figure {name!r}; the figures: {', '.join(NAMES)}")
    return args


class NotASummary(Exception):
    pass


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise NotASummary(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    if not isinstance(doc, dict) or doc.get("schema") != SCHEMA or not isinstance(doc.get("phases"), dict):
        raise NotASummary(f"{path} is not a summary of dbstress-watch (--summary-json)")
    if doc.get("version") != VERSION:
        raise NotASummary(f"{path} is a summary of version {doc.get('version')!r}; this tool reads {VERSION}")
    return doc


def _value(v):
    if v == "+Inf":
        return math.inf
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def show(kind, v):
    if v is None:
        return "-"
    return {"duration": fmt_duration, "share": fmt_share, "bytes": fmt_bytes, "count": fmt_count,
            "rate": lambda x: f"{x:.2f}/s"}[kind](v)


def judge(base, new, worse, tolerance):
    """(change text, worse beyond the tolerance or None when not judged)."""
    if base is None or new is None:
        return "-", None
    if base == new:
        return "=", False
    up = new > base
    if base == 0 or math.isinf(base) or math.isinf(new):
        change = "from 0" if base == 0 else ("to >60s" if math.isinf(new) else "from >60s")
        return change, (up if worse == "up" else not up)
    rel = (new - base) / abs(base)
    bad = rel > tolerance if worse == "up" else -rel > tolerance
    return f"{rel:+.1%}", bad


def compare(base, new, args):
    """(lines to print, exit status)."""
    phase = args.phase or ("full" if base["phases"].get("full") and new["phases"].get("full") else "run")
    b, n = base["phases"].get(phase), new["phases"].get(phase)
    if not b or not n:
        which = base.get("source") if not b else new.get("source")
        return [f"dbstress-watch compare: no {PHASE_NAMES[phase]} in the summary of {which}"], 2
    lines = [f"compared at {PHASE_NAMES[phase]}: base {base.get('source')} ({base.get('started_at')}), "
             f"new {new.get('source')} ({new.get('started_at')})",
             f"  {'figure':<20}{'base':>12}{'new':>12}{'change':>10}  tolerance  verdict"]
    worse_ones = []
    for figure, worse, kind in FIGURES:
        bv, nv = _value(b.get(figure)), _value(n.get(figure))
        tol = args.each.get(figure, args.default)
        change, bad = judge(bv, nv, worse, tol)
        verdict = "not judged" if bad is None else "WORSE" if bad else "ok"
        if bad:
            worse_ones.append(figure)
        lines.append(f"  {figure:<20}{show(kind, bv):>12}{show(kind, nv):>12}{change:>10}  {fmt_share(tol):>9}  {verdict}")
    if worse_ones:
        lines.append(f"worse beyond the tolerance: {', '.join(worse_ones)} (exit status 1)")
        return lines, 1
    lines.append("no figure worse beyond its tolerance (exit status 0)")
    return lines, 0


def main(argv):
    args = parse_args(argv)
    try:
        base, new = load(args.base), load(args.new)
    except NotASummary as e:
        print(f"dbstress-watch compare: {e}", file=sys.stderr)
        return 2
    lines, status = compare(base, new, args)
    print("\n".join(lines), file=sys.stdout if status != 2 else sys.stderr)
    return status

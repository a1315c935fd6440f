"""dbstress-watch compare BASE.json NEW.json: two runs' summaries
(--summary-json) side by side, figure by figure with its change, and exit
status 1 when a figure got worse beyond its tolerance: for a nightly job
that guards against regressions of the deployment under test. The figures
are the catalogue's (figures.py) that it marks compared, by their one
name; a summary of version 1, which named them otherwise, is read by each
row's version 1 key. Exit 2, in one line, for a file that is not a summary
(not a regular file, too large, not strict JSON, a field of the wrong type
or range) or for two phases that do not cover the same span of the plan:
like is compared with like only. Called from the tool's one thread."""

import argparse
import json
import math
import os
import re
import stat
import sys
import textwrap

from . import figures
from .results import SCHEMA, VERSION
from .summary import PHASE_NAMES, PHASES
from .units import fmt_share, from_json, show

COMPARED = [f for f in figures.SUMMARY if f.compared]
NAMES = {f.name: f for f in COMPARED}
READS = (1, VERSION)  # the versions it reads
DEFAULT_TOLERANCE = 0.10
MAX_TOLERANCE = 1e6  # 100000000 %: past it a tolerance is no tolerance
MAX_BYTES = 64 << 20  # a summary of many thousand instances is a few MB
SHARES_TO_ONE = {"failed_ratio", "bunching"}  # shares that cannot pass 1 (the pace can)
NUMBER = re.compile(r"[0-9]+(?:\.[0-9]*)?|\.[0-9]+")

FIGURES_HELP = textwrap.fill(
    "figures compared (of one phase; worse is up unless said): "
    + ", ".join(f.name + (" (worse down)" if f.worse == "down" else "") for f in COMPARED)
    + ".",
    76,
    subsequent_indent="  ",
)
EPILOG = f"""\
{FIGURES_HELP}
tolerance: how much worse a figure may get, relative to the base:
  --tolerance 10% (the default, {DEFAULT_TOLERANCE:.0%}) for every figure,
  --tolerance p99=25% for one (given any number of times). A figure that
  was 0 in the base and is not now (failed writes, say) is worse beyond
  any tolerance; one missing in either run is shown and not judged.
phase: full strength when both runs reached it, else the whole run
  (--phase run|ramp|full to choose). The two phases must cover the same
  span of the plan: the same workers started at their first interval's
  end and at their last, of the same target; else nothing is compared.
exit status: 0 no figure worse beyond its tolerance, 1 one or more, 2 a file
  that cannot be read as a summary (schema {SCHEMA} version
  {" or ".join(map(str, READS))}), a phase missing in one of them, or two phases that are not
  alike."""


def _tolerance(text):
    text = text.strip()
    pct = text.endswith("%")
    number = text[:-1].strip() if pct else text
    if not NUMBER.fullmatch(number) or len(number) > 40:
        raise argparse.ArgumentTypeError(f"{text[:60]!r} is not a tolerance: a share as 10% or 0.1")
    v = float(number) / (100 if pct else 1)
    if v > MAX_TOLERANCE:
        raise argparse.ArgumentTypeError(
            f"{text[:60]!r}: a tolerance is at most {MAX_TOLERANCE:g} ({MAX_TOLERANCE * 100:.0f}%)"
        )
    return v


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="dbstress-watch compare",
        description="Two runs' summaries side by side; exit 1 when one got worse.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("base", help="the baseline's summary (--summary-json)")
    p.add_argument("new", help="the new run's summary")
    p.add_argument(
        "--tolerance",
        action="append",
        default=[],
        metavar="[FIGURE=]PCT",
        help="how much worse a figure may get (default 10%%)",
    )
    p.add_argument(
        "--phase",
        choices=PHASES,
        help="the phase to compare (default: full strength when both reached it, else the whole run)",
    )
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
            old = figures.by_v1(name)
            hint = f" ({name} of version 1 is named {old.name})" if old is not None and old.name in NAMES else ""
            p.error(f"--tolerance {t[:80]!r}: no figure {name[:40]!r}{hint}; the figures: {', '.join(NAMES)}")
    return args


class NotASummary(Exception):
    pass


def _refuse_constant(name):
    raise ValueError(f"{name} is not a number of strict JSON")


def read_bounded(path):
    """The bytes of `path`, which must be a regular file of at most
    MAX_BYTES: opened without blocking (a FIFO or a device does not hang
    it), then looked at before a byte is read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except (OSError, ValueError) as e:
        raise NotASummary(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise NotASummary(f"{path} is not a regular file")
        if st.st_size > MAX_BYTES:
            raise NotASummary(f"{path} is {st.st_size} bytes, more than a summary's {MAX_BYTES >> 20} MiB")
        chunks, size = [], 0
        while size <= MAX_BYTES:
            chunk = os.read(fd, min(1 << 20, MAX_BYTES + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > MAX_BYTES:  # it grew while read
            raise NotASummary(f"{path} is more than a summary's {MAX_BYTES >> 20} MiB")
        return b"".join(chunks)
    except OSError as e:
        raise NotASummary(f"cannot read {path}: {e.strerror or e}") from None
    finally:
        os.close(fd)


def _check(path, where, ok, v, what):
    if not ok:
        shown = json.dumps(v)
        shown = shown if len(shown) <= 40 else shown[:37] + "..."
        raise NotASummary(f"{path}: {where} is {shown}, not {what}")


def _count(path, where, v, nullable=True):
    _check(
        path,
        where,
        (v is None and nullable)
        or (isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and v >= 0),
        v,
        "a number of at least 0" + (" or null" if nullable else ""),
    )


def _phase(path, version, name, ph):
    """A phase of the document, its figures by their catalogue names."""
    where = f"phases.{name}"
    _check(path, where, ph is None or isinstance(ph, dict), ph, "an object or null")
    if ph is None:
        return None
    for key in ("seconds", "intervals", "workers_started", "workers_target") + (
        ("workers_from",) if version >= 2 else ()
    ):
        _count(path, f"{where}.{key}", ph.get(key))
    out = {key: ph.get(key) for key in ("seconds", "intervals", "workers_from", "workers_started", "workers_target")}
    for f in figures.SUMMARY:
        key = f.v1 if version == 1 else f.name
        if key is None:
            continue
        try:
            v = from_json(f.kind, ph.get(key))
        except ValueError as e:
            raise NotASummary(f"{path}: {where}.{key}: {e}") from None
        if f.name in SHARES_TO_ONE:
            _check(path, f"{where}.{key}", v is None or v <= 1, ph.get(key), "a share from 0 to 1")
        out[f.name] = v
    return out


def load(path):
    """The summary of `path` (summary_of); NotASummary saying, in one
    line, why it is none."""
    data = read_bounded(path)
    try:
        doc = json.loads(data.decode("utf-8"), parse_constant=_refuse_constant)
    except RecursionError:
        raise NotASummary(f"{path} is nested too deep to be a summary") from None
    except (UnicodeDecodeError, ValueError) as e:
        raise NotASummary(f"cannot read {path}: {str(e).splitlines()[0][:120]}") from None
    return summary_of(doc, path)


def summary_of(doc, path):
    """A summary's document as {"source", "started_at", "version",
    "phases": {phase: None or {name: value}}}, each figure by its catalogue
    name and value (units.from_json), whichever version it came in;
    NotASummary when a field has the wrong type or range."""
    if not isinstance(doc, dict) or doc.get("schema") != SCHEMA or not isinstance(doc.get("phases"), dict):
        raise NotASummary(f"{path} is not a summary of dbstress-watch (--summary-json)")
    version = doc.get("version")
    if isinstance(version, bool) or not isinstance(version, int) or version not in READS:
        shown = json.dumps(version)[:40]
        raise NotASummary(f"{path} is a summary of version {shown}; this tool reads {' and '.join(map(str, READS))}")
    for key in ("source", "started_at"):
        _check(path, key, doc.get(key) is None or isinstance(doc.get(key), str), doc.get(key), "a text or null")
    return {
        "source": doc.get("source"),
        "started_at": doc.get("started_at"),
        "version": version,
        "phases": {p: _phase(path, version, p, doc["phases"].get(p)) for p in PHASES},
    }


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


def _span(ph):
    """The span of the plan a phase covers: (workers started at the end of
    its first interval, at its end, their target)."""
    return ph["workers_from"], ph["workers_started"], ph["workers_target"]


def _unlike(phase, base, new):
    """Why the two runs' phases do not cover the same span of the plan, or
    None when they do."""
    b, n = base["phases"][phase], new["phases"][phase]
    if b["workers_target"] != n["workers_target"]:
        return (
            f"the runs have different targets ({show('count', b['workers_target'])} and "
            f"{show('count', n['workers_target'])} workers): they ran different plans"
        )
    if phase == "full":
        return None  # both from full strength to full strength
    old = [s["source"] for s in (base, new) if s["version"] == 1]
    if old:
        return (
            f"a version 1 summary ({old[0]}) does not say how many workers had started when its "
            f"{PHASE_NAMES[phase]} began: compare at full strength (--phase full)"
        )
    if _span(b) != _span(n):

        def said(ph):
            f, to, target = (show("count", x) for x in _span(ph))
            return f"from {f} to {to} of {target} workers started"

        return (
            f"the {PHASE_NAMES[phase]} of the base covers {said(b)}, of the new {said(n)}: not the same "
            f"span of the plan (watch both from the same point, or compare at full strength)"
        )
    return None


def compare(base, new, args):
    """(lines to print, exit status) of two loaded summaries."""
    phase = args.phase or ("full" if base["phases"].get("full") and new["phases"].get("full") else "run")
    b, n = base["phases"].get(phase), new["phases"].get(phase)
    if not b or not n:
        which = base.get("source") if not b else new.get("source")
        return [f"dbstress-watch compare: no {PHASE_NAMES[phase]} in the summary of {which}"], 2
    why = _unlike(phase, base, new)
    if why:
        return [f"dbstress-watch compare: nothing compared at {PHASE_NAMES[phase]}: {why}"], 2
    lines = [
        f"compared at {PHASE_NAMES[phase]}: base {base.get('source')} ({base.get('started_at')}), "
        f"new {new.get('source')} ({new.get('started_at')})",
        f"  {'figure':<20}{'base':>12}{'new':>12}{'change':>10}  tolerance  verdict",
    ]
    worse_ones = []
    for f in COMPARED:
        bv, nv = b.get(f.name), n.get(f.name)
        tol = args.each.get(f.name, args.default)
        change, bad = judge(bv, nv, f.worse, tol)
        verdict = "not judged" if bad is None else "WORSE" if bad else "ok"
        if bad:
            worse_ones.append(f.name)
        lines.append(
            f"  {f.name:<20}{show(f.kind, bv):>12}{show(f.kind, nv):>12}{change:>10}  "
            f"{fmt_share(tol):>9}  {verdict}"
        )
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

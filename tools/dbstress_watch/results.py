"""The results of a watch in the forms it gives them: one document (a dict,
the summary JSON of SCHEMA_HELP) made from the summary and the verdict, and
from it the end-of-run text on standard output, the --summary-json file and
the --junit file (JUnit XML, one test case per threshold). Pure functions
but for the writers."""

import json
import textwrap
import time
import xml.etree.ElementTree as ET

from . import figures, outputs
from .escape import xml
from .summary import PHASE_NAMES, PHASES
from .units import fmt_bytes, fmt_count, fmt_duration, from_json, show, to_json
from .verdict import CROSSED, UNJUDGED

SCHEMA = "dbstress-watch-summary"
VERSION = 2  # 2: the figures by their catalogue names (figures.py), workers_from

SCHEMA_HELP = (
    """\
summary JSON (--summary-json FILE), schema "dbstress-watch-summary" version 2:
  schema, version        "dbstress-watch-summary", 2 (a new version when a
                         field changes meaning or goes; fields may be added;
                         version 2 names each figure as --threshold does)
  source, instances      what was watched (URL, file or Prometheus), how
                         many instances
  started_at, ended_at   ISO 8601 times of the first and the last interval
  watched_s, asked_s     how long it watched, the --duration (null: none)
  ended_by               duration, process, interrupt or abort
  write_every_s          the pace's period (--write-every)
  full_strength_at_s     seconds from the first scrape to all workers started
  phases                 run, ramp, full: each null (no interval) or
                         from_s, to_s, seconds, intervals, workers_from (at
                         the end of its first interval), workers_started,
                         workers_target (at its end), failed_by_kind
                         {kind: count}, and the figures by the names
                         the thresholds give them:
                         %s
                         (durations in seconds, "+Inf" beyond the last
                         bound, "<BOUND" below the first; null where there
                         is nothing to take it from)
  thresholds             [{expression, phase, figure, op, limit, value,
                         verdict (held, crossed, not judged), reason,
                         first_crossed_s, first_crossed_at}]
  verdict, exit_status   passed 0, failed 1, not judged 2, no thresholds 0
  reasons                why the run could not be judged
  per_instance           with many: [{name, down_s, longest_down_s,
                         last_reason, figures (as a phase, the whole run)}]"""
    % textwrap.fill(
        ", ".join(f.name for f in figures.SUMMARY), 74, subsequent_indent=" " * 25, initial_indent=" " * 25
    ).lstrip()
)


def _iso(wall):
    return None if wall is None else time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(wall))


def document(summary, verdict, label, instances, seen, asked_s):
    """The summary JSON's document of a finished watch."""
    run = summary.phases["run"]
    doc = {
        "schema": SCHEMA,
        "version": VERSION,
        "source": label,
        "instances": instances,
        "started_at": _iso(run.start_wall),
        "ended_at": _iso(run.end_wall),
        "watched_s": round(seen.seconds, 3),
        "asked_s": asked_s,
        "ended_by": seen.ended_by,
        "write_every_s": summary.write_every,
        "full_strength_at_s": summary.full_at,
        "phases": {p: summary.phases[p].figures() for p in PHASES},
        "thresholds": [
            {
                "expression": j.threshold.text,
                "phase": j.threshold.phase,
                "figure": j.threshold.figure,
                "op": j.threshold.op,
                "limit": j.threshold.limit,
                "value": to_json(j.threshold.kind, j.value),
                "verdict": j.verdict,
                "reason": j.reason,
                "first_crossed_s": j.first_crossed_s,
                "first_crossed_at": _iso(j.first_crossed_wall),
                "line": j.line(),
            }
            for j in verdict.judged
        ],
        "verdict": verdict.outcome,
        "exit_status": verdict.status,
        "reasons": [str(r) for r in verdict.reasons],
    }
    if summary.many:
        doc["per_instance"] = [
            {
                "name": name,
                "down_s": round(i.down_s, 3),
                "longest_down_s": round(i.longest_down_s, 3),
                "last_reason": i.reason,
                "figures": i.phase.figures(),
            }
            for name, i in summary.instances.items()
        ]
    return doc


def write_json(path, doc):
    # Strict JSON: a value that is not a finite number is refused (ValueError), never written.
    outputs.write(path, json.dumps(doc, indent=2, allow_nan=False) + "\n", "--summary-json")


def seconds(v):
    """A duration of the document (seconds, "+Inf", "<BOUND" or null) as a
    text."""
    return fmt_duration(from_json("duration", v))


def shown(name, v):
    """A figure of the document as a text, in its unit."""
    kind = figures.lookup(name).kind
    return show(kind, from_json(kind, v))


def _kinds(by_kind):
    kinds = [f"{k} {fmt_count(n)}" for k, n in by_kind.items() if n]
    return f" ({', '.join(kinds)})" if kinds else ""


def _row(f, name):
    if name is None:  # the workers started of the target
        return f"{fmt_count(f['workers_started'])}/{fmt_count(f['workers_target'])}"
    return shown(name, f[name])


def phase_table(doc):
    """[(label, [text per phase])] of the phases: the whole run, the ramp,
    full strength; "-" where a phase has no interval."""
    phases = [doc["phases"][p] for p in PHASES]
    out = [("watched", [f"{f['from_s']:.0f} s to {f['to_s']:.0f} s" if f else "-" for f in phases])]
    rows = [("workers", None)] + [(fig.label, fig.name) for fig in figures.SUMMARY if fig.table]
    out += [(label, [_row(f, name) if f else "-" for f in phases]) for label, name in rows]
    kinds = [_kinds(f["failed_by_kind"]).strip(" ()") if f else "" for f in phases]
    if any(kinds):
        out.insert(5, ("failed by kind", [k or "-" for k in kinds]))
    return out


def verdict_mark(verdict):
    return {"held": "PASS", CROSSED: "FAIL", UNJUDGED: "----"}[verdict]


def headline(doc):
    """The verdict in one line."""
    n = len(doc["thresholds"])
    crossed = sum(1 for t in doc["thresholds"] if t["verdict"] == CROSSED)
    if doc["verdict"] == "no thresholds":
        return "verdict: none asked (no --threshold), exit status 0"
    text = {
        "passed": f"PASSED: {n} of {n} thresholds held",
        "failed": f"FAILED: {crossed} of {n} thresholds crossed",
        "not judged": "NOT JUDGED: the run could not be judged",
    }[doc["verdict"]]
    return f"verdict: {text}, exit status {doc['exit_status']}"


def text(doc):
    """The end-of-run summary as a person reads it."""
    how = {
        "duration": "its duration",
        "process": "the watched process ended",
        "interrupt": "interrupted",
        "abort": "ended early: --abort-on-fail",
    }[doc["ended_by"]]
    lines = [f"dbstress-watch summary of {doc['source']}: watched {fmt_duration(doc['watched_s'])} ({how})"]
    if doc["phases"]["run"] is None:
        lines.append("  no interval: the endpoint never answered twice")
    else:
        table = phase_table(doc)
        lines.append(f"  {'':<15}" + "".join(f"{PHASE_NAMES[p]:>16}" for p in PHASES))
        lines += [f"  {label:<15}" + "".join(f"{v:>16}" for v in values) for label, values in table]
    if doc["thresholds"]:
        lines.append("thresholds:")
        width = max(len(t["expression"]) for t in doc["thresholds"])
        lines += [f"  {verdict_mark(t['verdict'])}  {t['expression']:<{width}}  {t['line']}" for t in doc["thresholds"]]
    for r in doc["reasons"]:
        lines.append(f"  not judged: {r}")
    for inst in doc.get("per_instance", []):
        f = inst["figures"]
        state = (
            f"down {inst['down_s']:.0f} s (longest {inst['longest_down_s']:.0f} s)"
            if inst["down_s"]
            else "up throughout"
        )
        figs = (
            "no interval"
            if f is None
            else f"writes {fmt_count(f['writes'])}, failed {fmt_count(f['failed'])}{_kinds(f['failed_by_kind'])}, "
            f"p99 {seconds(f['p99'])}, max {seconds(f['max'])}, "
            f"peak memory {fmt_bytes(f['rss'])}"
        )
        lines.append(f"  {inst['name']}: {state}; {figs}")
    if "per_instance" in doc:
        lines.insert(len(lines) - len(doc["per_instance"]), "each:")
    lines.append(headline(doc))
    return "\n".join(lines) + "\n"


def junit(doc):
    """JUnit XML: one test suite, one test case per threshold (a failure
    when crossed, an error when not judged); the reasons the run could not
    be judged as one more test case in error. What XML cannot hold (a
    control character in a threshold, a URL, a name) is written escaped."""
    cases = []
    for t in doc["thresholds"]:
        case = ET.Element(
            "testcase", classname="dbstress-watch.thresholds", name=xml(t["expression"]), time=f"{doc['watched_s']:.3f}"
        )
        if t["verdict"] == CROSSED:
            ET.SubElement(case, "failure", message=xml(t["line"]), type="threshold crossed").text = xml(t["line"])
        elif t["verdict"] == UNJUDGED:
            ET.SubElement(case, "error", message=xml(t["line"]), type="not judged").text = xml(t["line"])
        cases.append(case)
    if doc["reasons"]:
        case = ET.Element(
            "testcase", classname="dbstress-watch.run", name="the run can be judged", time=f"{doc['watched_s']:.3f}"
        )
        why = xml("; ".join(doc["reasons"]))
        ET.SubElement(case, "error", message=why, type="not judged").text = why
        cases.append(case)
    suite = ET.Element(
        "testsuite",
        name=xml(f"dbstress-watch {doc['source']}"),
        tests=str(len(cases)),
        failures=str(sum(1 for c in cases if c.find("failure") is not None)),
        errors=str(sum(1 for c in cases if c.find("error") is not None)),
        skipped="0",
        time=f"{doc['watched_s']:.3f}",
        timestamp=doc["started_at"] or "",
    )
    suite.extend(cases)
    out = ET.SubElement(suite, "system-out")
    out.text = xml(text(doc))
    root = ET.Element(
        "testsuites",
        name="dbstress-watch",
        tests=suite.get("tests"),
        failures=suite.get("failures"),
        errors=suite.get("errors"),
        time=suite.get("time"),
    )
    root.append(suite)
    ET.indent(root)
    return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def write_junit(path, doc):
    outputs.write(path, junit(doc), "--junit")

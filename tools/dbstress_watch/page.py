"""The report's HTML page: one file that needs nothing else (styles inline,
the plots as a data: URI, nothing fetched), opening with the verdict, the
thresholds and the summary of the run's phases, then each instance of
many, then the plots. Made from the summary's document (results.py)."""

import base64
import html

from . import results
from .summary import PHASE_NAMES, PHASES
from .units import fmt_bytes, fmt_count

STYLE = """
body{font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:0;
  background:#f4f5f7;color:#1d2330}
main{max-width:1040px;margin:0 auto;padding:20px 24px 40px}
h1{font-size:21px;margin:0 0 4px}
h2{font-size:16px;margin:26px 0 8px}
.sub{color:#5b6475;margin:0 0 14px}
.verdict{border-radius:8px;padding:12px 16px;font-size:19px;font-weight:650;color:#fff;margin:10px 0 6px}
.passed,.none{background:#1f8a4c}.failed{background:#c62828}.notjudged{background:#b26a00}
.reasons{margin:4px 0 0;font-size:14px;font-weight:400}
table{border-collapse:collapse;background:#fff;border-radius:6px;overflow:hidden;
  box-shadow:0 1px 2px rgba(0,0,0,.08);width:100%}
#summary{width:auto;min-width:60%}
th,td{padding:6px 10px;text-align:left;border-bottom:1px solid #e6e8ec;vertical-align:top}
th{background:#e9ecf1;font-weight:600;font-size:13px;color:#3a4252}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td.label{color:#3a4252;white-space:nowrap}
.mark{font-weight:700;border-radius:4px;padding:1px 7px;color:#fff;font-size:13px}
.PASS{background:#1f8a4c}.FAIL{background:#c62828}.none-mark{background:#8a94a6}
code{font:13px ui-monospace,"DejaVu Sans Mono",monospace}
img{max-width:100%;height:auto;background:#fff;border-radius:6px;box-shadow:0 1px 2px rgba(0,0,0,.08)}
.foot{color:#5b6475;font-size:13px;margin-top:14px}
"""


def _e(s):
    return html.escape(str(s))


def _verdict(doc):
    cls = {"passed": "passed", "failed": "failed", "not judged": "notjudged", "no thresholds": "none"}
    head = results.headline(doc).removeprefix("verdict: ")
    reasons = "".join(f'<div class="reasons">not judged: {_e(r)}</div>' for r in doc["reasons"])
    return f"<div class=\"verdict {cls[doc['verdict']]}\" id=\"verdict\">{_e(head)}{reasons}</div>\n"


def _thresholds(doc):
    if not doc["thresholds"]:
        return '<p class="sub">No thresholds were given (--threshold): the run was watched, not judged.</p>\n'
    rows = []
    for t in doc["thresholds"]:
        mark = results.verdict_mark(t["verdict"])
        cls = mark if mark in ("PASS", "FAIL") else "none-mark"
        label = mark if mark != "----" else "NOT JUDGED"
        rows.append(
            f"<tr><td><span class=\"mark {cls}\">{label}</span></td><td><code>{_e(t['expression'])}"
            f"</code></td><td>{_e(t['line'])}</td></tr>"
        )
    return (
        '<h2>Thresholds</h2>\n<table id="thresholds"><tr><th>verdict</th><th>threshold</th>'
        "<th>seen</th></tr>\n" + "\n".join(rows) + "</table>\n"
    )


def _phases(doc):
    if doc["phases"]["run"] is None:
        return "<h2>Summary</h2>\n<p>No interval: the endpoint never answered twice.</p>\n"
    head = "".join(f'<th class="n">{_e(PHASE_NAMES[p])}</th>' for p in PHASES)
    rows = "\n".join(
        f'<tr><td class="label">{_e(label)}</td>' + "".join(f'<td class="n">{_e(v)}</td>' for v in values) + "</tr>"
        for label, values in results.phase_table(doc)
    )
    return f'<h2>Summary</h2>\n<table id="summary"><tr><th></th>{head}</tr>\n{rows}</table>\n'


def _instances(doc):
    if "per_instance" not in doc:
        return ""
    rows = []
    for inst in doc["per_instance"]:
        f = inst["figures"] or {}
        get = lambda k: f.get(k)  # noqa: E731
        down = f"{inst['down_s']:.0f} s (longest {inst['longest_down_s']:.0f} s)" if inst["down_s"] else "up throughout"
        rows.append(
            "<tr>"
            + "".join(
                f"<td{c}>{_e(v)}</td>"
                for c, v in (
                    ("", inst["name"]),
                    ("", down),
                    (' class="n"', fmt_count(get("writes"))),
                    (' class="n"', fmt_count(get("failed"))),
                    (' class="n"', results.seconds(get("p99"))),
                    (' class="n"', results.seconds(get("max"))),
                    (' class="n"', fmt_bytes(get("rss"))),
                )
            )
            + "</tr>"
        )
    return (
        '<h2>Instances</h2>\n<table id="instances"><tr><th>instance</th><th>down</th><th>writes</th>'
        "<th>failed</th><th>p99</th><th>max</th><th>peak memory</th></tr>\n" + "\n".join(rows) + "</table>\n"
    )


def render(doc, title, png, csv_name):
    """The page's text."""
    sub = (
        f"{doc['instances']} instance{'s' if doc['instances'] != 1 else ''}, watched "
        f"{results.seconds(doc['watched_s'])} from {(doc['started_at'] or '-').replace('T', ' ')[:19]}"
    )
    return (
        '<!doctype html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>dbstress report: {_e(doc['verdict'])}</title><style>{STYLE}</style></head>\n"
        f'<body><main>\n<h1>{_e(title)}</h1>\n<p class="sub">{_e(sub)}</p>\n'
        + _verdict(doc)
        + _thresholds(doc)
        + _phases(doc)
        + _instances(doc)
        + "<h2>Plots</h2>\n"
        f'<img alt="plots of the run" src="data:image/png;base64,{base64.b64encode(png).decode()}">\n'
        f'<p class="foot">Each interval\'s figures: {_e(csv_name)}, beside this page.</p>\n'
        "</main></body></html>\n"
    )

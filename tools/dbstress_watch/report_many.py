"""The report of many instances watched as one run: the whole run's page of
plots as for one instance, with writes per second and p99 of each instance
on one plot each; and the CSV with, for each interval, a row for the whole
(instance "all") and one for each instance beside it."""

import base64
import csv
import html
import io
import time

from .report import COLUMNS, _cell, figure, paths, plt, summary
from .scrape import FAILURE_KINDS

ALL = "all"
MANY_COLUMNS = ["instance", "state", "unix_time"] + COLUMNS


def _figures(iv):
    return [iv.workers_started, iv.workers_target, iv.succeeded_per_s, iv.failed_per_s, iv.succeeded_total,
            iv.failed_total, iv.writes, iv.p50, iv.p99, iv.max, iv.call_p99, iv.waiting, iv.in_flight,
            iv.pool_threads, iv.process_threads, iv.resident_bytes, iv.cpu_percent]


def write_csv(path, wholes):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(MANY_COLUMNS)
        for whole in wholes:
            iv = whole.iv
            head = [iv.t, time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(iv.wall))]
            row = [ALL, f"{whole.up} up, {whole.down} down", f"{iv.wall:.3f}"] + head + _figures(iv)
            row += [iv.failed_by_kind.get(k, 0.0) for k in FAILURE_KINDS] + [iv.busiest_10s_share]
            w.writerow([_cell(v) for v in row])
            for r in whole.rows:
                if r.up:
                    figs = _figures(r.iv) + [r.iv.failed_by_kind.get(k) for k in FAILURE_KINDS]
                else:
                    figs = [None, r.target] + [None] * (len(_figures(iv)) - 2 + len(FAILURE_KINDS))
                row = [r.name, "up" if r.up else "down", f"{iv.wall:.3f}"] + head + figs + [None]
                w.writerow([_cell(v) for v in row])


def per_instance(wholes):
    """{name: (times, succeeded per second, p99)} over the intervals; None
    where the instance was down or had no rate yet."""
    out = {}
    for whole in wholes:
        for r in whole.rows:
            t, rate, p99 = out.setdefault(r.name, ([], [], []))
            t.append(whole.iv.t)
            rate.append(r.iv.succeeded_per_s if r.up else None)
            p99.append(r.iv.p99 if r.up else None)
    return out


def instance_summary(wholes):
    """One line per instance: how long it was down, its last counts."""
    lines = []
    names = list(per_instance(wholes))
    for name in names:
        rows = [r for w in wholes for r in w.rows if r.name == name]
        down = sum(1 for r in rows if not r.up)
        ups = [r for r in rows if r.up]
        last = ups[-1].iv if ups else None
        text = f"{name}: down in {down} of {len(rows)} intervals" if down else f"{name}: up throughout"
        if last is not None:
            text += (f"; last seen with {int(last.workers_started)}/{int(last.workers_target)} workers, "
                     f"{int(last.succeeded_total)} writes succeeded, {int(last.failed_total)} failed")
        lines.append(text)
    return lines


def write(name, wholes, label):
    """Writes the report files of the run read from `label`; returns their
    paths."""
    out = paths(name)
    out["png"].parent.mkdir(parents=True, exist_ok=True)
    write_csv(out["csv"], wholes)
    intervals = [w.iv for w in wholes]
    count = len(wholes[-1].rows) if wholes else 0
    title = f"dbstress run of {count} instances read from {label}"
    lines = {}
    for name, series in per_instance(wholes).items():
        down = sum(1 for w in wholes for r in w.rows if r.name == name and not r.up)
        lines[f"{name} (down in {down} intervals)" if down else name] = series
    fig = figure(intervals, title, lines)
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    png = buf.getvalue()
    out["png"].write_bytes(png)
    items = "".join(f"<li>{html.escape(s)}</li>" for s in summary(intervals))
    each = "".join(f"<li>{html.escape(s)}</li>" for s in instance_summary(wholes))
    out["html"].write_text(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>dbstress report</title></head>\n"
        f"<body><h1>{html.escape(title)}</h1><ul>{items}</ul>\n<h2>Instances</h2><ul>{each}</ul>\n"
        f"<img alt=\"plots\" src=\"data:image/png;base64,{base64.b64encode(png).decode()}\">\n"
        f"<p>Samples: <a href=\"{html.escape(out['csv'].name)}\">{html.escape(out['csv'].name)}</a></p>"
        "</body></html>\n")
    return out

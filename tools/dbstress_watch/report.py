"""The report of a watched run, of one instance or many: the intervals as
CSV, one page of plots (plots.py) as PNG, and the HTML page (page.py) of
the summary with the same picture embedded. Of many instances the CSV has per interval a row for the
whole (instance "all") and one for each instance beside it, and the plots
and the summary add each instance."""

import csv
import io
import math
import time

from . import figures, outputs, page, plots
from .scrape import FAILURE_KINDS


def _named(name):
    """A column of a figure of the catalogue, by the catalogue's name."""
    assert figures.lookup(name) is not None, name
    return name


# Each interval's columns: a figure of the catalogue by its name (over the
# interval), the others only an interval has (its time, the gauges, the
# counts so far).
COLUMNS = (
    [
        "t_s",
        "time",
        "workers_started",
        "workers_target",
        "succeeded_per_s",
        _named("failed_rate"),
        "succeeded_total",
        "failed_total",
        _named("writes"),
        _named("p50"),
        _named("p99"),
        _named("max"),
        _named("call_p99"),
        _named("waiting"),
        "in_flight",
        "pool_threads",
        _named("threads"),
        _named("rss"),
        "cpu_percent",
    ]
    + [_named(f"failed_{k}_rate") for k in FAILURE_KINDS]
    + [_named("bunching")]
)
ALL = "all"
MANY_COLUMNS = ["instance", "state", "unix_time"] + COLUMNS


paths = outputs.report_paths


def _cell(v):
    if v is None:
        return ""
    if isinstance(v, float):
        if math.isinf(v):
            return "inf"
        return f"{v:.6g}"
    return str(v)


def _figures(iv):
    """The columns of COLUMNS from workers_started to the failures by kind
    (none without rates: an instance at its first scrape)."""
    none = 0.0 if iv.succeeded_per_s is not None else None
    return [
        iv.workers_started,
        iv.workers_target,
        iv.succeeded_per_s,
        iv.failed_per_s,
        iv.succeeded_total,
        iv.failed_total,
        iv.writes,
        iv.p50,
        iv.p99,
        iv.max,
        iv.call_p99,
        iv.waiting,
        iv.in_flight,
        iv.pool_threads,
        iv.process_threads,
        iv.resident_bytes,
        iv.cpu_percent,
    ] + [iv.failed_by_kind.get(k, none) for k in FAILURE_KINDS]


def _head(iv):
    return [iv.t, time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(iv.wall))]


def write_csv(path, wholes, many):
    f = io.StringIO(newline="")
    w = csv.writer(f)
    w.writerow(MANY_COLUMNS if many else COLUMNS)
    for whole in wholes:
        iv = whole.iv
        row = _head(iv) + _figures(iv) + [iv.busiest_10s_share]
        if many:
            row = [ALL, f"{whole.up} up, {whole.down} down", f"{iv.wall:.3f}"] + row
        w.writerow([_cell(v) for v in row])
        if not many:
            continue
        for r in whole.rows:
            if r.up:
                figs = _figures(r.iv)
            else:  # its writes so far as last seen, as the whole counts them
                figs = [None, r.target] + [None] * (len(_figures(iv)) - 2)
                if r.last is not None:
                    figs[4:6] = [r.last.succeeded_total, r.last.failed_total]
            row = [r.name, "up" if r.up else "down", f"{iv.wall:.3f}"] + _head(iv) + figs + [None]
            w.writerow([_cell(v) for v in row])
    outputs.write(path, f.getvalue(), "--report")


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


def write(name, wholes, label, many, doc):
    """Writes the report files of the run read from `label`, its HTML page
    from the summary's document `doc` (results.document); returns their
    paths."""
    out = paths(name)
    write_csv(out["csv"], wholes, many)
    intervals = [w.iv for w in wholes]
    lines = None
    if many:
        count = len(wholes[-1].rows) if wholes else 0
        title = f"dbstress run of {count} instances read from {label}"
        lines = {}
        for inst, series in per_instance(wholes).items():
            down = sum(1 for w in wholes for r in w.rows if r.name == inst and not r.up)
            lines[f"{inst} (down in {down} intervals)" if down else inst] = series
    else:
        title = f"dbstress run read from {label}"
    png = plots.png(plots.figure(intervals, title, lines))
    outputs.write(out["png"], png, "--report")
    outputs.write(out["html"], page.render(doc, title, png, out["csv"].name), "--report")
    return out

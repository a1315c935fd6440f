"""The report of a watched run: the intervals as CSV, and one page of plots
as PNG and as HTML with the same picture embedded."""

import base64
import csv
import html
import io
import math
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from .scrape import FAILURE_KINDS  # noqa: E402

COLUMNS = (["t_s", "time", "workers_started", "workers_target", "succeeded_per_s", "failed_per_s",
            "succeeded_total", "failed_total", "writes", "p50_s", "p99_s", "max_s", "call_p99_s", "waiting",
            "in_flight", "pool_threads", "process_threads", "resident_bytes", "cpu_percent"]
           + [f"failed_{k}_per_s" for k in FAILURE_KINDS] + ["busiest_10s_share"])


def paths(name):
    """The three files of a report named `name`: a trailing .png, .html or
    .csv is dropped and each is written beside the others."""
    p = Path(name)
    if p.suffix.lower() in (".png", ".html", ".csv"):
        p = p.with_suffix("")
    return {ext: p.with_name(p.name + "." + ext) for ext in ("png", "html", "csv")}


def _cell(v):
    if v is None:
        return ""
    if isinstance(v, float):
        if math.isinf(v):
            return "inf"
        return f"{v:.6g}"
    return str(v)


def write_csv(path, intervals):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(COLUMNS)
        for iv in intervals:
            row = [iv.t, time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(iv.wall)), iv.workers_started,
                   iv.workers_target, iv.succeeded_per_s, iv.failed_per_s, iv.succeeded_total,
                   iv.failed_total, iv.writes, iv.p50, iv.p99, iv.max, iv.call_p99, iv.waiting, iv.in_flight,
                   iv.pool_threads, iv.process_threads, iv.resident_bytes, iv.cpu_percent]
            row += [iv.failed_by_kind.get(k, 0.0) for k in FAILURE_KINDS]
            row.append(iv.busiest_10s_share)
            w.writerow([_cell(v) for v in row])


def _ms(values):
    """Seconds to milliseconds for plotting; none and beyond the last bound
    are left out."""
    return [float("nan") if v is None or math.isinf(v) else v * 1000 for v in values]


def figure(intervals, title, per_instance=None):
    """The page of plots of `intervals`; with `per_instance` ({name: (times,
    writes per second, p99 seconds)}) a third row with one line per instance
    on each of two plots."""
    rows = 2 if per_instance is None else 3
    fig, axes = plt.subplots(rows, 2, figsize=(11, 4 * rows), dpi=90)
    fig.suptitle(title, fontsize=12)
    t = [iv.t for iv in intervals]
    (ax_w, ax_d), (ax_f, ax_k) = axes[0], axes[1]

    ax_w.plot(t, [iv.succeeded_per_s for iv in intervals], color="tab:green", label="succeeded")
    ax_w.plot(t, [iv.failed_per_s for iv in intervals], color="tab:red", label="failed")
    ax_w.set_title("writes per second")
    ax_w.set_xlabel("seconds")
    ax_w.set_ylabel("writes / s")
    ax_w.set_ylim(bottom=0)
    ax_r = ax_w.twinx()
    ax_r.plot(t, [iv.workers_started for iv in intervals], color="grey", linestyle="--",
              linewidth=1, label="workers started")
    ax_r.set_ylabel("workers started", color="grey")
    lines = ax_w.get_legend_handles_labels()
    more = ax_r.get_legend_handles_labels()
    ax_w.legend(lines[0] + more[0], lines[1] + more[1], loc="upper left", fontsize=8)

    for key, color in (("p50", "tab:blue"), ("p99", "tab:orange"), ("max", "tab:red"),
                       ("call_p99", "tab:green")):
        ax_d.plot(t, _ms([getattr(iv, key) for iv in intervals]), color=color,
                  label="call p99 (no slot wait)" if key == "call_p99" else key,
                  linestyle=":" if key == "max" else "-", marker="." if len(t) < 60 else None)
    ax_d.set_title("write duration per interval")
    ax_d.set_xlabel("seconds")
    ax_d.set_ylabel("ms")
    _log_if_positive(ax_d)
    ax_d.legend(loc="upper left", fontsize=8)

    kinds = [k for k in FAILURE_KINDS if any(iv.failed_by_kind.get(k, 0.0) > 0 for iv in intervals)]
    stacked = [[iv.failed_by_kind.get(k, 0.0) for iv in intervals] for k in kinds]
    if t and any(iv.failed_per_s > 0 for iv in intervals):
        if kinds:
            ax_f.stackplot(t, *stacked, labels=kinds, alpha=0.8)
        ax_f.plot(t, [iv.failed_per_s for iv in intervals], color="black", linewidth=1, label="all failed")
        ax_f.legend(loc="upper left", fontsize=8)
    else:
        ax_f.text(0.5, 0.5, "no failed writes", ha="center", va="center", transform=ax_f.transAxes,
                  color="tab:green")
    ax_f.set_title("failed writes per second, by kind")
    ax_f.set_xlabel("seconds")
    ax_f.set_ylabel("writes / s")
    ax_f.set_ylim(bottom=0)

    busy = [iv for iv in intervals if iv.writes > 0]
    x = [iv.workers_started for iv in busy]
    for key, color in (("p50", "tab:blue"), ("p99", "tab:orange")):
        ax_k.plot(x, _ms([getattr(iv, key) for iv in busy]), color=color, label=key,
                  marker=".", linestyle="none" if len(x) > 200 else "-")
    ax_k.set_title("write duration against workers writing")
    ax_k.set_xlabel("workers started")
    ax_k.set_ylabel("ms")
    _log_if_positive(ax_k)
    ax_k.legend(loc="upper left", fontsize=8)

    timed = [ax_w, ax_d, ax_f]
    if per_instance is not None:
        timed += list(axes[2])
        _per_instance(axes[2], per_instance)
    if t:
        for ax in timed:  # one time axis for them all
            ax.set_xlim(0, max(t[-1], 1.0))
    if not intervals:
        for ax in axes.flat:
            ax.text(0.5, 0.3, "no samples", ha="center", va="center", transform=ax.transAxes, color="grey")
    fig.tight_layout()
    return fig


def _per_instance(axes, per_instance):
    ax_w, ax_p = axes
    for name, (t, rate, p99) in per_instance.items():
        ax_w.plot(t, [float("nan") if v is None else v for v in rate], linewidth=1, label=name)
        ax_p.plot(t, _ms(p99), linewidth=1, label=name, marker="." if len(t) < 60 else None)
    ax_w.set_title(f"writes per second, each of {len(per_instance)} instances")
    ax_w.set_xlabel("seconds")
    ax_w.set_ylabel("writes / s")
    ax_w.set_ylim(bottom=0)
    ax_p.set_title("p99 write duration, each instance")
    ax_p.set_xlabel("seconds")
    ax_p.set_ylabel("ms")
    _log_if_positive(ax_p)
    if 0 < len(per_instance) <= 12:  # beyond that a legend hides the lines
        for ax in axes:
            ax.legend(loc="upper left", fontsize=7)


def _log_if_positive(ax):
    ys = [y for line in ax.get_lines() for y in line.get_ydata() if y == y and y > 0]
    if ys and max(ys) / min(ys) > 20:
        ax.set_yscale("log")


def summary(intervals):
    """A few lines for the top of the HTML page."""
    if not intervals:
        return ["no samples: the endpoint never answered twice"]
    last = intervals[-1]
    p99s = [iv.p99 for iv in intervals if iv.p99 is not None]
    shares = [iv.busiest_10s_share for iv in intervals if iv.busiest_10s_share is not None]
    return [f"{len(intervals)} intervals over {last.t:.0f} s",
            f"workers started {int(last.workers_started)} of {int(last.workers_target)}",
            f"writes {int(last.succeeded_total)} succeeded, {int(last.failed_total)} failed",
            f"highest interval p99 {max(p99s) * 1000:.3g} ms" if p99s else "no write durations",
            f"writes bunched: at most {max(shares) * 100:.0f} % of a minute's writes in its busiest 10 s "
            f"(about 17 % when spread evenly)" if shares else "writes bunched: less than a minute seen"]


def write(name, intervals, url):
    """Writes the report files; returns their paths."""
    out = paths(name)
    out["png"].parent.mkdir(parents=True, exist_ok=True)
    write_csv(out["csv"], intervals)
    title = f"dbstress run read from {url}"
    fig = figure(intervals, title)
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    png = buf.getvalue()
    out["png"].write_bytes(png)
    items = "".join(f"<li>{html.escape(s)}</li>" for s in summary(intervals))
    out["html"].write_text(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>dbstress report</title></head>\n"
        f"<body><h1>{html.escape(title)}</h1><ul>{items}</ul>\n"
        f"<img alt=\"plots\" src=\"data:image/png;base64,{base64.b64encode(png).decode()}\">\n"
        f"<p>Samples: <a href=\"{html.escape(out['csv'].name)}\">{html.escape(out['csv'].name)}</a></p>"
        "</body></html>\n")
    return out

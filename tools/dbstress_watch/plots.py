"""The page of plots of a watched run (matplotlib, drawn off-screen): writes
and durations over time, failures by kind, durations against the workers
writing, and with many instances each instance's writes and p99."""

import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from .escape import plot_label  # noqa: E402
from .scrape import FAILURE_KINDS  # noqa: E402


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
    fig.suptitle(plot_label(title), fontsize=12)
    t = [iv.t for iv in intervals]
    (ax_w, ax_d), (ax_f, ax_k) = axes[0], axes[1]

    ax_w.plot(t, [iv.succeeded_per_s for iv in intervals], color="tab:green", label="succeeded")
    ax_w.plot(t, [iv.failed_per_s for iv in intervals], color="tab:red", label="failed")
    ax_w.set_title("writes per second")
    ax_w.set_xlabel("seconds")
    ax_w.set_ylabel("writes / s")
    ax_w.set_ylim(bottom=0)
    ax_r = ax_w.twinx()
    ax_r.plot(
        t, [iv.workers_started for iv in intervals], color="grey", linestyle="--", linewidth=1, label="workers started"
    )
    ax_r.set_ylabel("workers started", color="grey")
    lines = ax_w.get_legend_handles_labels()
    more = ax_r.get_legend_handles_labels()
    ax_w.legend(lines[0] + more[0], lines[1] + more[1], loc="upper left", fontsize=8)

    for key, color in (("p50", "tab:blue"), ("p99", "tab:orange"), ("max", "tab:red"), ("call_p99", "tab:green")):
        ax_d.plot(
            t,
            _ms([getattr(iv, key) for iv in intervals]),
            color=color,
            label="call p99 (no slot wait)" if key == "call_p99" else key,
            linestyle=":" if key == "max" else "-",
            marker="." if len(t) < 60 else None,
        )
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
        ax_f.text(0.5, 0.5, "no failed writes", ha="center", va="center", transform=ax_f.transAxes, color="tab:green")
    ax_f.set_title("failed writes per second, by kind")
    ax_f.set_xlabel("seconds")
    ax_f.set_ylabel("writes / s")
    ax_f.set_ylim(bottom=0)

    busy = [iv for iv in intervals if iv.writes > 0]
    x = [iv.workers_started for iv in busy]
    for key, color in (("p50", "tab:blue"), ("p99", "tab:orange")):
        ax_k.plot(
            x,
            _ms([getattr(iv, key) for iv in busy]),
            color=color,
            label=key,
            marker=".",
            linestyle="none" if len(x) > 200 else "-",
        )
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
        ax_w.plot(t, [float("nan") if v is None else v for v in rate], linewidth=1, label=plot_label(name))
        ax_p.plot(t, _ms(p99), linewidth=1, label=plot_label(name), marker="." if len(t) < 60 else None)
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


def png(fig):
    """The figure as PNG bytes; the figure is closed."""
    import io

    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    return buf.getvalue()

"""A dbstress exposition page written by hand for the unit tests: the
families the watch reads, with the values given, in the text format."""

BOUNDS = ("0.001", "0.01", "0.1", "1", "10", "+Inf")


def page(
    ok=0,
    failed=0,
    per_bucket=None,
    started=10,
    target=10,
    cpu=1.0,
    start=1.0,
    in_flight=0,
    count=None,
    replace=(),
    extra="",
):
    """The text of one scrape: `per_bucket` counts writes per bucket of
    BOUNDS (not cumulative; by default all of them in the first); `count`
    the histogram's _count (by default its +Inf bucket); `replace` pairs of
    (old, new) applied to the text; `extra` appended."""
    per_bucket = per_bucket if per_bucket is not None else [ok + failed] + [0] * (len(BOUNDS) - 1)
    lines = [
        "# TYPE dbstress_workers_started gauge",
        f"dbstress_workers_started {started}",
        "# TYPE dbstress_workers_target gauge",
        f"dbstress_workers_target {target}",
        "# TYPE dbstress_writes_total counter",
        f'dbstress_writes_total{{outcome="succeeded"}} {ok}',
        f'dbstress_writes_total{{outcome="failed"}} {failed}',
        "# TYPE dbstress_write_failures_total counter",
        f'dbstress_write_failures_total{{kind="network"}} {failed}',
        "# TYPE dbstress_writes_in_flight gauge",
        f"dbstress_writes_in_flight {in_flight}",
        "# TYPE dbstress_write_duration_seconds histogram",
    ]
    cum = 0
    for le, n in zip(BOUNDS, per_bucket):
        cum += n
        lines.append(f'dbstress_write_duration_seconds_bucket{{le="{le}"}} {cum}')
    lines += [
        f"dbstress_write_duration_seconds_sum {0.001 * cum}",
        f"dbstress_write_duration_seconds_count {cum if count is None else count}",
        "# TYPE process_cpu_seconds_total counter",
        f"process_cpu_seconds_total {cpu}",
        "# TYPE process_start_time_seconds gauge",
        f"process_start_time_seconds {start}",
    ]
    text = "\n".join(lines) + "\n"
    for old, new in replace:
        assert old in text, old
        text = text.replace(old, new)
    return text + extra

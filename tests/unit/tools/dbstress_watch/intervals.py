"""Intervals written by hand for the unit tests: one function that fills
in what a test does not set, so that each test names only the figures it
is about."""

from dbstress_watch.stats import Interval


def interval(t=2.0, wall=None, **given):
    """An Interval ending at `t` (unix time `wall`, by default 1.7e9 + t):
    2 s long, 10 workers started of 10, no writes, no percentiles, the
    process gauges of a small healthy run (2 pool threads, 9 in all, 100 MB
    resident, 1 % CPU); any field given by name replaces its default."""
    fields = dict(
        dt=2.0,
        workers_started=10,
        workers_target=10,
        succeeded_per_s=0,
        failed_per_s=0,
        succeeded_total=0,
        failed_total=0,
        writes=0,
        p50=None,
        p99=None,
        max=None,
        call_p99=None,
        waiting=0,
        in_flight=0,
        pool_threads=2,
        process_threads=9,
        resident_bytes=1e8,
        cpu_percent=1.0,
    )
    fields.update(given)
    return Interval(t=t, wall=1.7e9 + t if wall is None else wall, **fields)


# The process gauges of an endpoint that gives none of them.
NO_GAUGES = dict(
    waiting=None, in_flight=None, pool_threads=None, process_threads=None, resident_bytes=None, cpu_percent=None
)

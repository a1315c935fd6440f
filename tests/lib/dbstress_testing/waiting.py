"""Waiting, bounded in time, for what a test or a benchmark expects to come:
the one deadline loop of the tests, the support package and the
benchmarks. It holds nothing between calls; any thread may call it."""

import time


def wait_until(check, timeout, what=None, every=0.1):
    """Calls check() every `every` seconds until it returns something true,
    and returns that. When `timeout` seconds pass first: with `what` (a
    text, or a callable that makes one at that moment, e.g. with a log's
    tail), fails with AssertionError "timed out after N s waiting for
    WHAT"; without, returns check()'s last (false) answer, for a caller
    that goes on either way. check() is called once more at the deadline;
    an exception it raises (e.g. because a process it waits on has ended)
    ends the wait."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        left = deadline - time.monotonic()
        if left <= 0:
            if what is None:
                return got
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what() if callable(what) else what}")
        time.sleep(min(every, left))

"""The one deadline loop of the tests and the benchmarks
(dbstress_testing.waiting.wait_until): what it returns when the awaited
thing comes, when the time runs out with and without a name for it, and
that it asks once more at the deadline rather than sleeping past it."""

import time

import pytest

from dbstress_testing.waiting import wait_until


def answers(*values):
    """A check that gives `values` one a call (the last one repeats) and
    counts its calls."""

    def check():
        check.calls += 1
        return values[min(check.calls, len(values)) - 1]

    check.calls = 0
    return check


@pytest.mark.parametrize(
    "values, what, want, calls",
    [
        ((None, 0, "found"), "it", "found", 3),  # the first true answer, as it is
        ((None, [], {"k": 1}), None, {"k": 1}, 3),
        ((None,), None, None, None),  # no name: the last false answer, no failure
        (([],), None, [], None),
    ],
    ids=["found", "found-unnamed", "timed-out-unnamed", "timed-out-last-answer"],
)
def test_what_it_returns(values, what, want, calls):
    check = answers(*values)
    assert wait_until(check, 0.3, what, every=0.01) == want
    if calls is not None:
        assert check.calls == calls


@pytest.mark.parametrize(
    "what, message",
    [
        ("the server", "timed out after 0.2 s waiting for the server"),
        (lambda: "the log's tail: x", "timed out after 0.2 s waiting for the log's tail: x"),
    ],
    ids=["text", "made-at-the-deadline"],
)
def test_a_named_wait_fails_with_its_name(what, message):
    with pytest.raises(AssertionError) as e:
        wait_until(answers(False), 0.2, what, every=0.05)
    assert str(e.value) == message


def test_it_asks_at_the_deadline_and_does_not_sleep_past_it():
    t0 = time.monotonic()
    check = answers(False)
    assert wait_until(check, 0.25, every=10) is False
    took = time.monotonic() - t0
    # Once at once, once at the deadline: not ten seconds later.
    assert check.calls == 2 and 0.25 <= took < 2, (check.calls, took)


def test_an_exception_of_the_check_ends_the_wait():
    def check():
        raise RuntimeError("the process has ended")

    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="the process has ended"):
        wait_until(check, 30, "never")
    assert time.monotonic() - t0 < 1

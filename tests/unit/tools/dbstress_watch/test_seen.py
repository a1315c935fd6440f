"""The verdict judges only what the watch saw: one endpoint's scrapes (a
stand-in for the HTTP GET hands the tracker each page in turn) through the
tracker, the summary and the judge, as the watch loop feeds them. A
restarted process's first writes count; a page without writes, or one that
stands still while workers are due to write, is not judged; a process whose
CPU time stands still is named."""


import pytest

from exposition import page
from scripted import watched


def run_of(*steps, start=1.0, target=10):
    """Pages of one process: each step (succeeded, failed) added to the
    last; 10 workers started of `target`; CPU time grows with each."""
    out, ok, failed = [], 0, 0
    for n, (dok, dfailed) in enumerate(steps):
        ok, failed = ok + dok, failed + dfailed
        out.append(page(ok=ok, failed=failed, cpu=1.0 + n, start=start, target=target))
    return out


@pytest.mark.parametrize(
    "pages,failed,outcome",
    [
        # a process restarted between two scrapes: the new one failed 3 writes
        # before its first scrape, and nothing after
        (run_of((100, 0), (10, 0)) + run_of((5, 3), (10, 0), start=99.0), 3, "failed"),
        # restarted twice, the failures in the ended process's last interval
        (run_of((100, 0), (10, 2)) + run_of((5, 0), start=99.0) + run_of((1, 0), (2, 0), start=150.0), 2, "failed"),
        # the new process's counters are lower, its start time alone tells
        (run_of((100, 0), (10, 0)) + run_of((200, 1), (10, 0), start=99.0), 1, "failed"),
        # a round that failed in between: the writes of the process that ended
        # after its last scrape are not seen, the new one's are
        (run_of((100, 0), (10, 0)) + [None] + run_of((20, 4), (1, 0), start=99.0), 4, "failed"),
        (run_of((100, 0), (10, 0)) + run_of((5, 0), (10, 0), start=99.0), 0, "passed"),
    ],
)
def test_a_restarted_process_counts_its_writes_from_zero(pages, failed, outcome):
    v, summary, told = watched(pages)
    assert summary.phases["run"].failed == failed
    assert v.outcome == outcome, [j.line() for j in v.judged] + v.reasons
    assert any("a new dbstress process" in m for m in told)


@pytest.mark.parametrize(
    "pages,texts,outcome,said",
    [
        # the same page throughout: no writes, nothing to judge
        ([page(ok=500, failed=0)] * 6, ("failed<1",), "not judged", "no write was seen in the 12 s watched"),
        ([page(ok=500, failed=0)] * 6, (), "not judged", "no write was seen"),
        # a count that a run without writes cannot hold is crossed all the same
        ([page(ok=500, failed=0)] * 6, ("writes>1000", "failed<1"), "failed", "no write was seen"),
        # writes in the ramp, none at full strength: full strength is not judged
        (
            run_of((10, 0), (10, 0), target=100)
            + [page(ok=40, failed=0, started=100, target=100, cpu=9 + n) for n in range(3)],
            ("full:failed<1",),
            "not judged",
            None,
        ),
    ],
)
def test_no_writes_is_not_judged(pages, texts, outcome, said):
    v, _, _ = watched(pages, texts)
    assert v.outcome == outcome, [j.line() for j in v.judged] + v.reasons
    assert all(j.verdict != "held" for j in v.judged)
    if said:
        assert any(said in str(r) for r in v.reasons), v.reasons


def test_a_page_that_freezes_after_good_scrapes_is_named_and_not_judged():
    # 4 good scrapes, then the same page for 20 s while 10 workers are due
    # to write every 2 s
    pages = run_of((10, 0), (10, 0), (10, 0), (10, 0))
    pages += [pages[-1]] * 10
    v, _, told = watched(pages, write_every=2.0, grace=5.0)
    assert v.outcome == "not judged" and v.judged[0].verdict == "held", v.reasons
    assert [m for m in told if "page" in m] == [
        "its page has not changed for 4 s while 10 workers were due to write (each every 2 s): is the process "
        "stuck, or is something serving an old copy of its page?"
    ]
    assert any(
        str(r).startswith(
            "the page of http://127.0.0.1:1/metrics stood still for 20 s while its workers were due to write"
        )
        for r in v.reasons
    ), v.reasons
    # Within the write period and the grace it is still judged.
    v, _, _ = watched(pages, write_every=2.0, grace=30.0)
    assert v.outcome == "passed", v.reasons


def test_a_process_whose_cpu_time_stands_still_is_named():
    pages = [page(ok=10 * n, failed=0, cpu=5.0) for n in range(8)]
    v, _, told = watched(pages, write_every=4.0)
    assert [m for m in told if "CPU" in m] == [
        "its process's CPU time has stood still for 6 s while 10 workers were due to write: is it the process "
        "that writes?"
    ]
    assert v.outcome == "passed"

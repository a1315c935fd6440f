"""dbstress-watch judges only what it saw, against scripted endpoints: the
writes a restarted process made before its first scrape count (one
endpoint and one of many); a page that never changes has no writes to judge; one that freezes after a
few good scrapes, while its workers are due to write, is named and past
the write period and the grace the run is not judged; a process whose CPU
time stands still is named; of many instances, the same per instance."""


import pytest

from dbstress_testing.fake_metrics import FakeEndpoint, advance, new_state, ramp_script
from dbstress_testing.watch import STEP, run_watch

FROZEN = [advance(new_state(started=100), succeeded=500, durations={0.0025: 500})]  # one page, again and again
THAWED_THEN_FROZEN = ramp_script(3, STEP)  # the last state repeats
NO_CPU = ramp_script(40, dict(STEP, cpu=0.0))


@pytest.fixture
def endpoints():
    made = []

    def make(*scripts):
        made.extend(FakeEndpoint(s).start() for s in scripts)
        return made[-len(scripts) :]

    yield make
    for f in made:
        f.stop()


def watch(urls, *args):
    return run_watch(
        *urls,
        "--plain",
        "--interval",
        "0.5",
        "--duration",
        "5",
        "--write-every",
        "1",
        "--grace",
        "1",
        "--threshold",
        "p99<5s",
        *args,
    )


@pytest.mark.parametrize(
    "scripts,status,told,reason",
    [
        ([FROZEN], 2, "its page has not changed for", "no write was seen in the"),
        (
            [THAWED_THEN_FROZEN],
            2,
            "its page has not changed for",
            "stood still for {s} s while its workers were due to write, longer than the write period and the "
            "grace (2 s)",
        ),
        ([NO_CPU], 0, "its process's CPU time has stood still for", None),
        # of many: the one frozen is named, the run not judged
        (
            [ramp_script(40, STEP), THAWED_THEN_FROZEN],
            2,
            "127.0.0.1:{port}: its page has not changed for",
            "the page of 127.0.0.1:{port} stood still for",
        ),
    ],
    ids=["never-changes", "freezes", "cpu-still", "one-of-two-freezes"],
)
def test_a_page_that_does_not_move_is_named_and_not_judged(endpoints, scripts, status, told, reason):
    fakes = endpoints(*scripts)
    run = watch([f.url for f in fakes])
    port = fakes[-1].port
    assert run.returncode == status, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    assert told.format(port=port) in run.stderr, run.stderr
    if reason is None:
        assert "not judged" not in run.stdout and "PASS  p99<5s" in run.stdout, run.stdout
    elif "{s}" in reason:
        head, tail = reason.split("{s}")
        line = [ln for ln in run.stdout.splitlines() if "not judged: the page of" in ln]
        assert line and head in line[0] and tail in line[0], run.stdout
    else:
        assert f"not judged: {reason.format(port=port)}" in run.stdout, run.stdout
    assert ("PASSED" in run.stdout) == (status == 0)


QUIET = dict(started=10, succeeded=20, durations={0.0025: 20}, cpu=0.1)  # no failure
BEFORE = ramp_script(3, QUIET)
# The new process failed 2 writes before its first scrape, none after.
AFTER = [
    advance(
        new_state(started=3, start_time=1.7e9 + 60),
        succeeded=20,
        failed={"network": 2},
        durations={0.0025: 22},
        cpu=0.1,
    )
]
AFTER += [advance(AFTER[-1], **QUIET), advance(advance(AFTER[-1], **QUIET), **QUIET)]


@pytest.mark.parametrize("many", [False, True], ids=["one", "one-of-two"])
def test_a_restarted_process_s_first_failures_cross_the_threshold(endpoints, many):
    scripts = [ramp_script(40, QUIET)] if many else []
    fakes = endpoints(*scripts, BEFORE + AFTER)
    run = run_watch(
        *(f.url for f in fakes),
        "--plain",
        "--interval",
        "0.4",
        "--duration",
        "3",
        "--threshold",
        "failed<1",
    )
    assert run.returncode == 1, run.stdout + run.stderr
    assert "a new dbstress process" in run.stderr
    assert "FAIL  failed<1  failed 2 over the whole run" in run.stdout, run.stdout

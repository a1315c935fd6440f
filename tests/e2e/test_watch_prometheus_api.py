"""dbstress-watch --prometheus against a stand-in query API of this test's
own (dbstress_testing.fake_prometheus): the counts come from counter
increases only, so an instance whose samples stopped while the API keeps
giving its last one (and `up` 1) is not extrapolated, and is down once its
newest sample is older than --grace; an API that trickles, answers too much
or answers in the wrong shape costs that round only (said in one line), the
watch keeps its --duration and still writes its summary and JUnit file."""

import json
import re
import xml.etree.ElementTree as ET

import pytest

from dbstress_testing.fake_prometheus import SHAPES, STEP, FakePrometheus
from dbstress_testing.watch import run_watch


@pytest.fixture
def api():
    made = []

    def make(**kw):
        made.append(FakePrometheus(**kw))
        return made[-1]

    yield make
    for a in made:
        a.stop()


def watch(url, tmp_path, *args, duration=6):
    return run_watch(
        "--prometheus",
        url,
        "--plain",
        "--interval",
        "1",
        "--duration",
        str(duration),
        "--summary-json",
        str(tmp_path / "s.json"),
        "--junit",
        str(tmp_path / "j.xml"),
        *args,
        timeout=90,
    )


@pytest.mark.parametrize(
    "threshold,status",
    [
        # 300 writes made: extrapolated from the last interval they passed 1000
        ("writes>1000", 1),
        ("failed<1", 2),
    ],
)
def test_samples_that_stop_are_not_extrapolated_and_the_instance_goes_down(api, tmp_path, threshold, status):
    fake = api(stop_after=4)
    run = watch(fake.url, tmp_path, "--grace", "2", "--threshold", threshold, duration=9)
    assert run.returncode == status, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    made = fake.writes_made()
    assert made == 3 * STEP["succeeded"] + 0
    doc = json.loads((tmp_path / "s.json").read_text())
    # Counted: the increases the watch saw, never more than were made.
    assert 0 < doc["phases"]["run"]["writes"] <= made - 0, doc["phases"]["run"]
    assert re.search(
        r"dbstress-0-abcde is down: no new sample for \d+ s, longer than the grace of 2 s", run.stderr
    ), run.stderr
    if status == 2:
        assert any("dbstress-0-abcde was down for" in r for r in doc["reasons"]), doc["reasons"]


def test_samples_that_come_are_counted_as_their_increases(api, tmp_path):
    fake = api()
    run = watch(fake.url, tmp_path, "--threshold", "failed<1", duration=6)
    assert run.returncode == 0, run.stdout + run.stderr
    doc = json.loads((tmp_path / "s.json").read_text())
    # One new sample a second, 100 writes each: what the watch counted lies
    # within a sample of the increases over the seconds it watched.
    writes = doc["phases"]["run"]["writes"]
    assert writes % 100 == 0 and 300 <= writes <= 600, doc["phases"]["run"]


@pytest.mark.parametrize(
    "mode,said",
    [
        ("trickle", "did not answer in full within 1 s (its answer still coming)"),
        ("huge", "answered more than 64 MB"),
        ("items_not_objects", "answered a query with an item that is not an object with its metric"),
        ("data_list", "answered a query with data of type list"),
        ("value_not_pair", "answered a query with a value that is not a pair of a time and a number"),
        ("nan_time", "answered a query with a sample time that cannot be: nan"),
        ("value_text", "answered a query with a value that is not a number: many"),
    ],
)
def test_a_bad_answer_is_that_rounds_error(api, tmp_path, mode, said):
    assert mode in SHAPES or mode in ("trickle", "huge")
    fake = api(mode=mode)
    # 64 MB in a round: a round of 3 s, long enough on a busy machine
    longer = ["--interval", "3"] if mode == "huge" else []
    run = watch(fake.url, tmp_path, "--threshold", "failed<1", *longer, duration=4)
    assert run.returncode == 2, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    assert f"Prometheus {fake.url} {said}" in run.stderr, run.stderr
    # The watch kept its duration: a round ends within its timeout.
    watched = re.search(r"watched (\S+) \(its duration\)", run.stdout)
    assert watched and float(watched[1].rstrip("s")) <= 4 + 1.5, run.stdout
    assert run.elapsed < 4 + 20
    doc = json.loads((tmp_path / "s.json").read_text())
    assert doc["verdict"] == "not judged" and doc["exit_status"] == 2
    ET.parse(tmp_path / "j.xml")

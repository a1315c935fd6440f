"""How the process ends, as a load test ends it: by a stop signal, or with a
failed start-up. However it ends, it leaves nothing of its own behind in
/dev/shm, where libmongoc names its counters after the process."""

import signal
from pathlib import Path

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.ports import free_port


def counters_name(pid):
    return Path(f"/dev/shm/mongoc-{pid}")


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL", "SIGINT"])
def test_stopped_by_a_signal_leaves_no_counters_name(dbstress, mockup, end):
    dbstress.write_config(mongo_config(mockup.uri, server_selection_timeout=3000))
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    pid = proc.proc.pid
    # Released once the client exists, not only at the end.
    assert not counters_name(pid).exists()
    proc.proc.send_signal(getattr(signal, end))
    assert proc.proc.wait(timeout=10) == -getattr(signal, end)
    assert not counters_name(pid).exists()


@pytest.mark.parametrize(
    "config",
    [
        None,  # no db.json: ends before any client exists
        lambda: mongo_config(
            f"mongodb://127.0.0.1:{free_port()}/", server_selection_timeout=500, connect_timeout=500
        ),  # a client made, no server answers
    ],
    ids=["no-config", "no-server"],
)
def test_failed_start_up_leaves_no_counters_name(dbstress, config):
    if config:
        dbstress.write_config(config())
    proc = dbstress.start()
    pid = proc.proc.pid
    assert proc.proc.wait(timeout=30) == 2
    proc.wait_for(r"^panic: db init fail$")
    assert not counters_name(pid).exists()

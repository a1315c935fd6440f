"""Starting the built dbstress with its metrics endpoint on, for the tests
that read a real run; a binary that serves no endpoint fails them."""

import json
import socket
import urllib.request

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.ports import free_port
from dbstress_testing.waiting import wait_until

from dbstress_watch.scrape import ScrapeError, parse


def serves_metrics(port, proc, timeout=10.0):
    """Whether 127.0.0.1:port answers /metrics with dbstress's metrics
    within `timeout` while `proc` runs."""

    def listening():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return not proc.alive()

    if not wait_until(listening, timeout) or not proc.alive():
        return False
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
            parse(r.read().decode())
        return True
    except (OSError, UnicodeDecodeError, ScrapeError):
        return False


def start_with_metrics(dbstress, url, **fields):
    """Starts dbstress against `url` with metrics_cfg on a free port; the
    running process and the port; fails when it serves no /metrics."""
    port = free_port()
    cfg = json.loads(mongo_config(url, connect_timeout=5000, **fields))
    cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{port}"}
    dbstress.write_config(json.dumps(cfg))
    proc = dbstress.start()
    if not serves_metrics(port, proc):
        pytest.fail(
            f"dbstress serves no /metrics on 127.0.0.1:{port} for metrics_cfg in db.json:\n{proc.stderr[-2000:]}"
        )
    return proc, port

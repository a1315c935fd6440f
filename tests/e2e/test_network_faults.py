"""Faults a network makes between dbstress and its server, made by Toxiproxy
in front of the scripted server: latency with jitter, a bandwidth cap below
the offered load, a blackhole longer than the socket timeout, resets, the
link gone for longer than the server selection timeout, and packets cut into
slices with connections closed mid-message.

Each case drives a smaller plan through the library (write_probe --stress):
a healthy spell, the fault, then its removal, and checks that the process
lived, that its failures are of the kinds the fault explains, each with its
three lines, that every worker wrote again within what the timeouts and the
sleep explain, and that the in-flight writes and pool threads stayed within
the pool bound. Loopback only, bounded in time."""

import json
import re
import threading
import time

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.metrics import FAILURE_KINDS, scrape_metrics
from dbstress_testing.paths import PROBE
from dbstress_testing.ports import free_port
from dbstress_testing.processes import LiveProcess
from dbstress_testing.scripted_server import serve, update_id

WORKERS = 120
POOL = 8  # max_pool_size
SLEEP_MS = 1000  # each worker's sleep before a write
SOCKET_MS = 1500  # socket_timeout
SELECTION_MS = 1500  # server_selection_timeout
CONNECT_MS = 1000
HEARTBEAT_MS = 500
HEALTHY_S, FAULT_S, AFTER_S = 3.0, 4.0, 9.0
# From the fault's removal to a worker's next acknowledged write at most: a
# write sent into the fault ends by its socket timeout, the next one's
# selection waits for the monitor (one heartbeat, then its selection
# timeout at worst), then the sleep, then the queue for a connection; plus
# room for a loaded machine.
RECOVERY_S = (SOCKET_MS + SELECTION_MS + HEARTBEAT_MS + SLEEP_MS) / 1000 + 2.5
# Pool threads beyond the bound: the runtime's own hand-offs.
THREAD_ALLOWANCE = 4


def scrape(port):
    return scrape_metrics(port)


class Acknowledger:
    """Answers every update of the scripted server with ok, and keeps when
    each worker's updates arrived (monotonic seconds)."""

    def __init__(self, server):
        self.server = server
        self.arrivals = {}  # _id -> [monotonic]
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = serve(server, {"update": self._update}, self.stop)

    def _update(self, req):
        with self.lock:
            self.arrivals.setdefault(update_id(req), []).append(time.monotonic())
        req.ok(n=1)

    def close(self):
        self.stop.set()
        self.thread.join(5)


NETWORKISH = {"network", "server_selection"}

# name: (fault of toxiproxy.FAULTS, its settings, failure kinds allowed,
#        kinds of which at least one failure must show, whether some write
#        must fail)
CASES = {
    "latency with jitter": ("latency", dict(latency=200, jitter=150), set(), set(), False),
    # Toxiproxy caps each connection: 8 at 50 KB/s towards the server carry
    # about 22 writes of 18000 bytes a second (0.36 s each, within the socket
    # timeout) against 120 offered, so writes queue for the connections.
    "bandwidth below the load": ("bandwidth", dict(rate=50), {"network"}, set(), False),
    "blackhole beyond the socket timeout": ("blackhole", {}, NETWORKISH, {"network"}, True),
    "reset_peer": ("reset", {}, NETWORKISH, set(), True),
    "proxy disabled beyond server selection": ("disabled", {}, NETWORKISH, {"server_selection"}, True),
    # A connection is cut in the middle of its fourth update.
    "slicer with limit_data": ("sliced", dict(cut=60000), NETWORKISH, set(), True),
}
# Faults whose writes queue for the connections while calls go on.
QUEUEING = {"bandwidth below the load"}


@pytest.mark.parametrize("name", list(CASES))
def test_network_fault(dbstress, mockup, toxiproxy, name):
    fault, settings, allowed, required, must_fail = CASES[name]
    ack = Acknowledger(mockup)
    port = free_port()
    cfg = json.loads(
        mongo_config(
            toxiproxy.uri(),
            max_pool_size=POOL,
            socket_timeout=SOCKET_MS,
            connect_timeout=CONNECT_MS,
            server_selection_timeout=SELECTION_MS,
            heart_beat_interval=HEARTBEAT_MS,
        )
    )
    cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{port}"}
    dbstress.write_config(json.dumps(cfg))
    seconds = HEALTHY_S + FAULT_S + AFTER_S
    proc = LiveProcess(
        [str(PROBE), "--stress", str(WORKERS), "1", str(SLEEP_MS), str(int(seconds)), "3"], dbstress.workdir
    )
    dbstress.procs.append(proc)
    peaks = {"in_flight": 0, "pool_threads": 0}
    try:
        proc.wait_for(r"\[Metrics\] listening on", timeout=30)
        began = time.monotonic()
        removed = None
        remove = None
        while time.monotonic() - began < seconds - 0.5 and proc.alive():
            now = time.monotonic() - began
            if remove is None and removed is None and now >= HEALTHY_S:
                remove = toxiproxy.fault(fault, **settings)
            elif remove is not None and now >= HEALTHY_S + FAULT_S:
                remove()
                remove = None
                removed = time.monotonic()
            try:
                m = scrape(port)
                peaks["in_flight"] = max(peaks["in_flight"], m["dbstress_writes_in_flight"])
                peaks["pool_threads"] = max(peaks["pool_threads"], m["dbstress_pool_threads"])
            except OSError:
                pass  # a scrape that missed its moment; the next one counts
            time.sleep(0.2)
        assert removed is not None, "the run ended before the fault was removed"
        proc.wait_for(r"write_probe: all writes ended$", timeout=30)
        final = scrape(port)
        assert proc.alive()
    finally:
        if remove is not None:
            remove()
        ack.close()

    failures = {k: int(final[f'dbstress_write_failures_total{{kind="{k}"}}']) for k in FAILURE_KINDS}
    failed = int(final['dbstress_writes_total{outcome="failed"}'])
    succeeded = int(final['dbstress_writes_total{outcome="succeeded"}'])
    detail = f"{name}: failures {failures}, succeeded {succeeded}\n{proc.stderr[-3000:]}"
    # Failures of the kinds the fault explains, and each with its three lines.
    assert sum(failures.values()) == failed, detail
    assert {k for k, n in failures.items() if n} <= allowed, detail
    assert all(failures[k] > 0 for k in required), detail
    assert (failed > 0) or not must_fail, detail
    err, out = proc.stderr, proc.stdout
    assert len(re.findall(r"\[MongoDB\] update fail: ", err)) == failed, detail
    assert len(re.findall(r"\[MongoKvSet\]: err .+ , stress_table_test , \d+$", err, re.M)) == failed, detail
    assert len(re.findall(r"^set fail: \d+$", out, re.M)) == failed, detail
    # A failed selection never saw a server that takes writes: its text
    # shows the topology of the failure, not of the moment it was logged.
    for text in re.findall(r"\[MongoDB\] update fail: (server selection error: .*)$", err, re.M):
        assert "Type: Standalone" not in text, text
    # The server saw exactly the writes counted as succeeded (a cut
    # connection may lose an acknowledgement, which then counts as failed).
    with ack.lock:
        arrivals = {k: list(v) for k, v in ack.arrivals.items()}
    received = sum(len(v) for v in arrivals.values())
    assert succeeded <= received <= succeeded + failed, (received, detail)
    # No worker stuck: each wrote again soon after the fault went, and kept on.
    late = {w: min((t for t in arrivals.get(w, []) if t > removed), default=None) for w in range(WORKERS)}
    slow = {w: (t - removed if t else None) for w, t in late.items() if t is None or t - removed > RECOVERY_S}
    assert not slow, f"workers without a write within {RECOVERY_S} s of the removal: {slow}\n{detail}"
    once = [w for w in range(WORKERS) if sum(t > removed for t in arrivals[w]) < 2]
    assert not once, (once, detail)
    # The whole write's duration holds its slot wait and its call; the
    # call's holds no wait.
    write_s, call_s = final["dbstress_write_duration_seconds_sum"], final["dbstress_write_call_duration_seconds_sum"]
    wait_s = final["dbstress_connection_wait_seconds_sum"]
    assert final["dbstress_write_call_duration_seconds_count"] == succeeded + failed, detail
    assert call_s <= write_s and write_s == pytest.approx(call_s + wait_s, rel=0.05, abs=0.5), (
        write_s,
        call_s,
        wait_s,
        detail,
    )
    if name in QUEUEING:
        # The queue is in the write's duration, not in the call's.
        assert wait_s > 5 and write_s - call_s > 5, (write_s, call_s, wait_s)
    # In flight never beyond the pool; pool threads near it.
    assert peaks["in_flight"] <= POOL, (peaks, detail)
    assert peaks["pool_threads"] <= POOL + THREAD_ALLOWANCE, (peaks, detail)

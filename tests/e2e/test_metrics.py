"""The metrics endpoint of a running load: what it counts against what the
server received and what the log says, the failure kinds, and abuse of the
endpoint while writes go on. Small plans through write_probe --stress; each
test is bounded and loopback only."""

import json
import os
import re
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest
from dbstress_testing.configs import mongo_config
from dbstress_testing.ferretdb import FerretDB, need_ferretdb
from dbstress_testing.metrics import FAILURE_KINDS
from dbstress_testing.plans import start_probe
from dbstress_testing.ports import free_port
from dbstress_testing.procfs import listening_inodes, socket_inodes
from dbstress_testing.scripted_server import answer_updates
from dbstress_testing.trickle import Trickle
from dbstress_testing.waiting import wait_until

from dbstress_watch.scrape import read_exposition

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
LE = [
    "0.0005",
    "0.001",
    "0.0025",
    "0.005",
    "0.01",
    "0.025",
    "0.05",
    "0.1",
    "0.25",
    "0.5",
    "1",
    "2.5",
    "5",
    "10",
    "20",
    "30",
    "60",
    "+Inf",
]


class CountingFerretDB(FerretDB):
    """FerretDB with its own metrics on, so that the test can read how many
    update commands it received."""

    def __init__(self):
        super().__init__()
        self.debug_port = free_port()

    def argv(self):
        return [a if a != "--debug-addr=-" else f"--debug-addr=127.0.0.1:{self.debug_port}" for a in super().argv()]

    def updates_received(self):
        text = urllib.request.urlopen(f"http://127.0.0.1:{self.debug_port}/debug/metrics", timeout=5).read()
        values, _ = read_exposition(text.decode())
        return int(
            sum(
                v
                for (name, labels), v in values.items()
                if name == "ferretdb_client_requests_total" and ("command", "update") in labels
            )
        )


@pytest.fixture
def counting_ferretdb():
    need_ferretdb()
    server = CountingFerretDB().start()
    yield server
    server.close()


def scrape(port, timeout=5):
    """The endpoint's samples and family types (read_exposition), and the
    response's content type."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
        ctype = r.headers["Content-Type"]
        text = r.read().decode()
    samples, types = read_exposition(text)
    return Scrape(samples, types, ctype)


class Scrape:
    def __init__(self, samples, types, ctype):
        self.samples, self.types, self.ctype = samples, types, ctype

    def __call__(self, name, **labels):
        return self.samples[(name, tuple(sorted(labels.items())))]

    def buckets(self, name):
        return [self(f"{name}_bucket", le=le) for le in LE]


def metrics_config(url, port, **fields):
    cfg = json.loads(mongo_config(url, **fields))
    cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{port}"}
    return json.dumps(cfg)


def check_histogram(s, name, count):
    b = s.buckets(name)
    assert b == sorted(b), (name, b)  # cumulative
    assert b[-1] == s(f"{name}_count") == count, (name, b, count)


def test_counts_match_the_server_and_the_log(dbstress, counting_ferretdb):
    port = free_port()
    dbstress.write_config(metrics_config(counting_ferretdb.uri(), port, max_pool_size=2))
    # 4 workers 100 ms apart, 1.5 s sleeps, for 9 s; then 8 s to read.
    proc = start_probe(dbstress, 4, 100, 1500, 9, 8)
    proc.wait_for(rf"\[Metrics\] listening on 127\.0\.0\.1:{port}, GET /metrics$", timeout=30)
    lines = [l[20:] for l in proc.stderr.splitlines()]
    assert re.fullmatch(r"\[DBInit\] MongoDB init success: .+", lines[-2]), lines

    first = scrape(port)
    assert first.ctype == CONTENT_TYPE
    assert first("dbstress_workers_target") == 4
    assert first("dbstress_writes_total", outcome="succeeded") == 0
    assert first.types["dbstress_write_duration_seconds"] == "histogram"
    assert first.types["dbstress_writes"] == "counter"  # the parser names counters without _total

    # While it runs: the pool has threads, the ramp is done.
    proc.wait_for(r"\[DBSet\] instance: 3$", timeout=20)
    during = scrape(port)
    assert during("dbstress_workers_started") == 4
    assert during("dbstress_pool_threads") >= 1
    assert during("process_threads") >= during("dbstress_pool_threads")

    proc.wait_for(r"write_probe: all writes ended$", timeout=30)
    s = scrape(port)
    writes = len(re.findall(r"\[DBSet\] instance: \d+$", proc.stderr, re.M))
    received = counting_ferretdb.updates_received()
    assert writes >= 12, writes
    assert s("dbstress_writes_total", outcome="succeeded") == writes == received
    assert s("dbstress_writes_total", outcome="failed") == 0
    for kind in FAILURE_KINDS:
        assert s("dbstress_write_failures_total", kind=kind) == 0
    check_histogram(s, "dbstress_write_duration_seconds", writes)
    assert 0 < s("dbstress_write_duration_seconds_sum") < writes * 5
    check_histogram(s, "dbstress_write_call_duration_seconds", writes)
    # A bounded pool: every write waited for its slot, even when briefly;
    # the whole write is that wait and the call.
    check_histogram(s, "dbstress_connection_wait_seconds", writes)
    assert s("dbstress_write_call_duration_seconds_sum") <= s("dbstress_write_duration_seconds_sum")
    assert s("dbstress_write_duration_seconds_sum") == pytest.approx(
        s("dbstress_write_call_duration_seconds_sum") + s("dbstress_connection_wait_seconds_sum"), rel=0.05
    )
    # Each write followed one sleep; a sleep that ended at the stop may
    # have had no write.
    lateness = s("dbstress_sleep_lateness_seconds_count")
    assert writes <= lateness <= writes + 4
    check_histogram(s, "dbstress_sleep_lateness_seconds", lateness)
    assert s("dbstress_sleep_lateness_seconds_bucket", le="1") == lateness
    assert s("dbstress_writes_waiting") == 0
    assert s("dbstress_writes_in_flight") == 0
    assert s("dbstress_pool_threads") == 0  # the run's runtime is gone
    assert s("process_resident_memory_bytes") > 1e6
    assert s("process_open_fds") >= 4
    assert s("process_cpu_seconds_total") > 0
    assert abs(s("process_start_time_seconds") - time.time()) < 120
    assert proc.stdout == ""


def test_unbounded_pool_records_no_connection_wait(dbstress, counting_ferretdb):
    port = free_port()
    dbstress.write_config(metrics_config(counting_ferretdb.uri(), port, max_pool_size=0))
    proc = start_probe(dbstress, 2, 100, 1000, 4, 5)
    proc.wait_for(r"write_probe: all writes ended$", timeout=30)
    s = scrape(port)
    writes = s("dbstress_writes_total", outcome="succeeded")
    assert writes == counting_ferretdb.updates_received() >= 4
    assert s("dbstress_connection_wait_seconds_count") == 0
    check_histogram(s, "dbstress_write_duration_seconds", writes)


# Worker number -> the reply its every write gets, and the kind it counts as.
FAULTS = {
    0: (lambda r: r.ok(n=0, writeErrors=[{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}]), "write"),
    1: (lambda r: r.ok(n=1, writeConcernError={"code": 64, "errmsg": "replication timed out"}), "write"),
    2: (lambda r: r.command_err(code=13, errmsg="not authorized"), "command"),
    3: (lambda r: (r._client.sendall(b"\x60\x00\x00\x00\x07\x00\x00"), r._client.close()), "network"),
}


def test_failures_by_kind_match_the_failure_lines(dbstress, mockup):
    stop = threading.Event()
    gone = threading.Event()

    def respond(req, _id):
        if _id in FAULTS:
            FAULTS[_id][0](req)
        elif gone.is_set():
            req._client.close()
        else:
            req.ok(n=1)

    answer_updates(mockup, respond, stop)
    port = free_port()
    try:
        # Selection and connect timeouts with room for a busy machine: the
        # scripted server's first hello can take longer than half a second
        # to come, and a write after the network fault waits for the
        # monitor's next check rather than failing as a selection fault.
        dbstress.write_config(
            metrics_config(
                mockup.uri,
                port,
                socket_timeout=2000,
                server_selection_timeout=5000,
                connect_timeout=2000,
                heart_beat_interval=500,
            )
        )
        proc = start_probe(dbstress, 6, 50, 700, 5, 6)
        proc.wait_for(r"^set fail: 3$", stream="stdout", timeout=20)
        proc.wait_for(r"write_probe: all writes ended$", timeout=30)
        s = scrape(port)
    finally:
        stop.set()
    fails = [int(n) for n in re.findall(r"^set fail: (\d+)$", proc.stdout, re.M)]
    writes = len(re.findall(r"\[DBSet\] instance: \d+$", proc.stderr, re.M))
    want = {k: 0 for k in FAILURE_KINDS}
    for n in fails:
        want[FAULTS[n][1]] += 1
    assert all(n in FAULTS for n in fails), fails
    got = {k: s("dbstress_write_failures_total", kind=k) for k in want}
    assert got == want
    assert s("dbstress_writes_total", outcome="failed") == len(fails)
    assert s("dbstress_writes_total", outcome="succeeded") == writes - len(fails)
    assert s("dbstress_write_duration_seconds_count") == writes


def test_server_gone_counts_as_server_selection_or_network(dbstress, counting_ferretdb):
    port = free_port()
    dbstress.write_config(
        metrics_config(
            counting_ferretdb.uri(),
            port,
            server_selection_timeout=500,
            connect_timeout=500,
            socket_timeout=1000,
            heart_beat_interval=500,
        )
    )
    proc = start_probe(dbstress, 3, 50, 500, 8, 5)
    proc.wait_for(r"\[DBSet\] instance: \d+$", count=4, timeout=20)
    counting_ferretdb.stop()
    proc.wait_for(r"write_probe: all writes ended$", timeout=40)
    s = scrape(port)
    fails = len(re.findall(r"^set fail: \d+$", proc.stdout, re.M))
    assert fails >= 3
    assert s("dbstress_writes_total", outcome="failed") == fails
    kinds = {k: s("dbstress_write_failures_total", kind=k) for k in FAILURE_KINDS}
    assert kinds["server_selection"] + kinds["network"] == fails, kinds
    assert kinds["server_selection"] >= 1, kinds


# ---- The real binary, with abuse of its endpoint ----


def raw_exchange(port, data, timeout=8.0):
    """Sends `data`, reads until the server closes; (reply, seconds)."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        try:
            c.sendall(data)
        except OSError:
            pass
        reply = b""
        try:
            while chunk := c.recv(65536):
                reply += chunk
        except OSError:
            pass
    return reply, time.monotonic() - t0


def test_binary_serves_during_the_ramp_and_shrugs_off_abuse(dbstress, ferretdb):
    port = free_port()
    dbstress.write_config(metrics_config(ferretdb.uri(), port))
    proc = dbstress.start()
    proc.wait_for(r"\[Metrics\] listening on", timeout=30)
    bodies = [l[20:] for l in proc.stderr.splitlines()]
    assert re.fullmatch(r"dbConf: dbConf &\{0x[0-9a-f]+\}", bodies[0]), bodies
    assert bodies[1] == f"[DBInit] MongoDB init success: {ferretdb.uri()}"
    assert bodies[2] == f"[Metrics] listening on 127.0.0.1:{port}, GET /metrics"

    s = scrape(port)
    assert s("dbstress_workers_target") == 8000
    assert s("dbstress_workers_started") <= 3

    # Abuse, all at once: silent clients, a trickler, huge and malformed
    # requests, and many scrapers.
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
    silent[0].sendall(b"GET /metr")
    results = {}

    def huge():
        results["huge"] = raw_exchange(port, b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (8 << 20) + b"\r\n\r\n")

    def garbage():
        results["garbage"] = raw_exchange(port, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" * 100)

    scraped = []

    def scraper():
        for _ in range(10):
            t0 = time.monotonic()
            scrape(port)
            scraped.append(time.monotonic() - t0)

    threads = [threading.Thread(target=huge), threading.Thread(target=garbage)] + [
        threading.Thread(target=scraper) for _ in range(30)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(scraped) == 300
    assert max(scraped) < 2.0, max(scraped)
    for key in ("huge", "garbage"):
        reply, took = results[key]
        assert took < 6, (key, took)
        assert reply == b"" or re.match(rb"HTTP/1\.[01] [45]\d\d ", reply), (key, reply[:80])
    assert results["huge"][0].startswith(b"HTTP/1.1 4"), results["huge"][0][:80]
    for path in ("/", "/metrics/x", "/favicon.ico"):
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5)
        assert e.value.code == 404

    # The silent ones are dropped by the server within its idle timeout.
    t0 = time.monotonic()
    for c in silent:
        c.settimeout(10)
        assert c.recv(1) == b""
        c.close()
    assert time.monotonic() - t0 < 8

    # The ramp went on meanwhile: one start every 100 ms.
    time.sleep(1)
    later = scrape(port)
    started = later("dbstress_workers_started")
    assert started >= 20, started
    assert later("dbstress_writes_total", outcome="succeeded") == 0  # the first write is due at 60 s
    assert later("process_open_fds") < 60
    assert proc.alive()
    assert proc.stdout == ""
    assert "[DBSet]" not in proc.stderr


def test_binary_bounds_a_trickled_request_serves_scrapes_and_head(dbstress, mockup):
    # 160 connections sending a byte every 4 s, more than the endpoint's
    # 128 places: without a bound on the whole request they would hold them
    # for hours (16 KiB at a byte every 4 s), and every scrape would wait.
    port = free_port()
    dbstress.write_config(metrics_config(mockup.uri, port))
    proc = dbstress.start()
    proc.wait_for(r"\[Metrics\] listening on", timeout=30)
    trickle = Trickle(port, 160, 4.0)
    try:
        took = []
        while time.monotonic() - trickle.started < 9 and len(trickle.lives) < 160:
            t0 = time.monotonic()
            s = scrape(port, timeout=5)
            took.append(time.monotonic() - t0)
            assert s("dbstress_workers_target") == 8000
            time.sleep(0.2)
        # Each one is closed by the request-head deadline, 10 s from its
        # first byte, or earlier to make room for a scrape or another client.
        wait_until(lambda: not trickle.open, 6)
    finally:
        trickle.stop()
    assert len(took) >= 20 and max(took) < 2.0, took
    assert trickle.open == 0 and len(trickle.lives) == 160
    assert 9.0 <= max(trickle.lives) < 13.0, sorted(trickle.lives)[-5:]
    later = scrape(port)
    assert later("process_open_fds") < 60
    # HEAD and the absolute form, as HTTP/1.1 asks of a server: GET's head.
    get, _ = raw_exchange(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _ = raw_exchange(port, b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    absolute, _ = raw_exchange(port, f"GET http://127.0.0.1:{port}/metrics HTTP/1.1\r\nHost: y\r\n\r\n".encode())
    undated = lambda reply: re.sub(rb"\r\nDate: [^\r]*", b"", reply.split(b"\r\n\r\n")[0])
    assert get.startswith(b"HTTP/1.1 200 OK\r\n") and absolute.startswith(b"HTTP/1.1 200 OK\r\n")
    assert head.endswith(b"\r\n\r\n") and undated(head).startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"dbstress_workers_target 8000" in absolute and b"\r\nContent-Length: " in head
    assert proc.alive() and proc.stdout == ""


@pytest.mark.parametrize("metrics", [None, "null"])
def test_without_the_key_nothing_listens(dbstress, ferretdb, metrics):
    cfg = json.loads(mongo_config(ferretdb.uri()))
    if metrics:
        cfg["metrics_cfg"] = None
    dbstress.write_config(json.dumps(cfg))
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    time.sleep(0.5)
    pid = proc.proc.pid
    assert not (socket_inodes(pid) & listening_inodes())
    assert "[Metrics]" not in proc.stderr
    assert len([l for l in proc.stderr.splitlines() if l.strip()]) == 2  # dbConf and init success, as before


# A TLS stack beside the one libmongoc links (OpenSSL): what an HTTP server
# library built with GnuTLS would bring into every run.
FOREIGN_TLS = ("libgnutls", "libp11-kit", "libnettle", "libhogweed", "libgmp", "libtasn1")


def mapped_files(pid):
    """The base names of the files mapped into process `pid`."""
    names = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].startswith("/"):
                names.add(os.path.basename(fields[5].rstrip("\n")))
    return names


@pytest.mark.parametrize("endpoint", [False, True], ids=["endpoint-off", "endpoint-on"])
def test_no_tls_stack_beyond_libmongocs(dbstress, ferretdb, endpoint):
    port = free_port()
    dbstress.write_config(metrics_config(ferretdb.uri(), port) if endpoint else mongo_config(ferretdb.uri()))
    proc = dbstress.start()
    proc.wait_for(r"\[Metrics\] listening on" if endpoint else r"init success", timeout=30)
    if endpoint:
        assert scrape(port)("dbstress_workers_target") == 8000  # it has served
    files = mapped_files(proc.proc.pid)
    # libmongoc and its OpenSSL are there, so the list is the process's own.
    assert any(n.startswith("libmongoc-1.0.so") for n in files), sorted(files)
    assert any(n.startswith("libssl.so") for n in files), sorted(files)
    assert sorted(n for n in files if n.startswith(FOREIGN_TLS)) == []

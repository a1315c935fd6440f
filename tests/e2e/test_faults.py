"""Faults during the run: scripted bad replies, a stalled server, many
writes against a slow server. Each is bounded in time and loopback only."""

import datetime
import re
import socket
import threading
import time

import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.plans import run_small_plan
from dbstress_testing.processes import log_bodies
from dbstress_testing.scripted_server import answer_updates, make_replica_set_primary
from dbstress_testing.waiting import wait_until


FAULTS = {
    0: (
        lambda r: r.ok(n=0, writeErrors=[{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error"}]),
        r"E11000 duplicate key error",
    ),
    1: (
        lambda r: r.ok(n=1, writeConcernError={"code": 64, "errmsg": "waiting for replication timed out"}),
        r"waiting for replication timed out",
    ),
    # A command error: the server's error name in parentheses, then its message.
    2: (
        lambda r: r.command_err(code=13, codeName="Unauthorized", errmsg="not authorized on stress to execute command"),
        r"^\(Unauthorized\) not authorized on stress to execute command$",
    ),
    3: (lambda r: (r._client.sendall(b"\x60\x00\x00\x00\x07\x00\x00"), r._client.close()), r".+"),
    # Write errors and a write-concern error: all of them, in the server's order.
    4: (
        lambda r: r.ok(
            n=0,
            writeErrors=[
                {"index": 0, "code": 11000, "codeName": "DuplicateKey", "errmsg": "E11000 duplicate key error"}
            ],
            writeConcernError={
                "code": 64,
                "codeName": "WriteConcernFailed",
                "errmsg": "waiting for replication timed out",
            },
        ),
        r"\(DuplicateKey\) E11000 duplicate key error.*\(WriteConcernFailed\) waiting for replication timed out",
    ),
    # Without an error name, the message alone.
    5: (lambda r: r.command_err(code=2, errmsg="bad value in update"), r"^bad value in update$"),
}


def test_scripted_faults_each_fail_one_write(dbstress, mockup):
    stop = threading.Event()

    def respond(req, _id):
        if _id in FAULTS:
            FAULTS[_id][0](req)
        else:
            req.ok(n=1)

    t = answer_updates(mockup, respond, stop)
    try:
        dbstress.write_config(
            mongo_config(mockup.uri, socket_timeout=3000, server_selection_timeout=3000, connect_timeout=2000)
        )
        proc = dbstress.start()
        proc.wait_for(r"init success", timeout=30)
        # Workers 0 to 3 meet a fault at their first write; 4 to 9 do not.
        proc.wait_for(r"\[DBSet\] instance: 9$", timeout=80)
        proc.wait_for(r"^set fail: \d+$", stream="stdout", count=len(FAULTS), timeout=15)
        time.sleep(1.5)
        assert proc.alive()
        assert sorted(proc.stdout.splitlines()) == [f"set fail: {n}" for n in sorted(FAULTS)]
        err = proc.stderr
        for n, (_, message) in FAULTS.items():
            m = re.search(rf"\[MongoKvSet\]: err (.+) , stress_table_test , {n}$", err, re.M)
            assert m, n
            assert re.search(message, m.group(1)), (n, m.group(1))
            assert f"[MongoDB] update fail: {m.group(1)}\n" in err
    finally:
        stop.set()
        t.join(5)


def first_writes(proc, count):
    proc.wait_for(r"init success", timeout=30)
    proc.wait_for(r"\[DBSet\] instance: \d+$", count=count, timeout=90)


def dbset_count(proc):
    return len(re.findall(r"\[DBSet\] instance: \d+$", proc.stderr, re.M))


def test_stall_with_socket_timeout_fails_writes_and_keeps_pace(dbstress, mongo_java_server):
    dbstress.write_config(
        mongo_config(
            mongo_java_server.uri(),
            socket_timeout=1500,
            connect_timeout=1500,
            server_selection_timeout=1500,
            heart_beat_interval=500,
        )
    )
    proc = dbstress.start()
    first_writes(proc, 3)
    mongo_java_server.pause()
    try:
        before = dbset_count(proc)
        time.sleep(6)
        during = dbset_count(proc) - before
        # About ten workers a second begin writing, stall or not.
        assert during >= 45, during
        fails = proc.wait_for(r"^set fail: \d+$", stream="stdout", count=5, timeout=10)
        assert proc.alive()
    finally:
        mongo_java_server.resume()
    err = proc.stderr
    m = re.search(r"\[MongoDB\] update fail: (.+)$", err, re.M)
    assert m and re.search(r"(?i)(socket|timed out|timeout|connection)", m.group(1)), m and m.group(1)
    # Once the server continues, writes succeed again.
    n_fail = len(proc.stdout.splitlines())
    time.sleep(4)
    mark = dbset_count(proc)
    time.sleep(3)
    assert dbset_count(proc) - mark >= 20
    after = proc.stdout.splitlines()[n_fail:]
    assert len(after) <= 20, (after, [l for l in proc.stderr.splitlines() if "update fail" in l][-5:])
    assert len(fails) >= 5


def test_stall_without_socket_timeout_waits_inside_the_write(dbstress, mongo_java_server):
    dbstress.write_config(
        mongo_config(mongo_java_server.uri(), socket_timeout=-1, connect_timeout=0, server_selection_timeout=0)
    )
    proc = dbstress.start()
    first_writes(proc, 3)
    mongo_java_server.pause()
    try:
        time.sleep(1)
        started_in_stall = dbset_count(proc)
        time.sleep(4)
        assert dbset_count(proc) - started_in_stall >= 30  # the launcher and others go on
        assert proc.stdout == ""
    finally:
        mongo_java_server.resume()
    stalled = [int(n) for n in re.findall(r"\[DBSet\] instance: (\d+)$", proc.stderr, re.M)]

    def missing():
        with mongo_java_server.client() as c:
            have = {d["_id"] for d in c.stress.stress_table_test.find({}, {"_id": 1})}
        return [n for n in stalled if n not in have]

    wait_until(lambda: not missing(), 60, every=0.5)
    left = missing()
    assert not left, (
        f"writes begun in the stall never landed: {left[:10]}\n"
        f"stdout: {proc.stdout[-2000:]}\n"
        f"failures: {[l for l in proc.stderr.splitlines() if 'fail' in l][:12]}"
    )
    assert proc.stdout == ""
    assert proc.alive()


def test_many_writes_against_a_slow_server(dbstress, mockup):
    """800 workers write at once against a server that takes 3 s to answer
    each update, with no pool limit: a connection each, no descriptor
    exhaustion, no crash, no failed write."""
    workers = 800

    def respond(req, _id):
        timer = threading.Timer(3.0, lambda: req.ok(n=1))
        timer.daemon = True
        timer.start()

    rc, out, err, peak_fds, _ = run_small_plan(dbstress, mockup, respond, 0, workers, 1000, 12)
    assert rc == 0, err[-3000:]
    assert out == "", out[-2000:]
    assert "update fail" not in err
    # The writes really were waiting at once, each on a connection of its own.
    assert peak_fds >= workers // 2, peak_fds
    assert err.count("[DBSet] instance:") >= workers


def test_bounded_pool_waiters_hold_no_thread(dbstress, mockup):
    """300 workers against a slow server with max_pool_size 4: writes queue
    for a connection without a thread each, at most 4 connections carry
    writes, and every write lands in the end."""
    workers, limit = 300, 4
    in_flight = []
    peak = [0]
    lock = threading.Lock()

    def respond(req, _id):
        with lock:
            in_flight.append(req)
            peak[0] = max(peak[0], len(in_flight))

        def done():
            with lock:
                in_flight.remove(req)
            req.ok(n=1)

        timer = threading.Timer(0.2, done)
        timer.daemon = True
        timer.start()

    rc, out, err, _, peak_threads = run_small_plan(dbstress, mockup, respond, limit, workers, 500, 8)
    assert rc == 0, err[-3000:]
    assert out == ""
    # The bound held, and was reached: writes really queued.
    assert peak[0] == limit, peak[0]
    # Queued writes hold no thread: the pool threads stay near the bound.
    assert peak_threads < 40, peak_threads
    assert err.count("[DBSet] instance:") >= workers


def utc_millis(value):
    """A BSON datetime as the server received it, in ms since the epoch."""
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return int(value.timestamp() * 1000)


def dbset_times(err):
    """Epoch seconds of each instance's first "[DBSet]" line (local time)."""
    first = {}
    for m in re.finditer(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[DBSet\] instance: (\d+)$", err, re.M):
        first.setdefault(int(m.group(2)), time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")))
    return first


def test_bounded_pool_due_writes_begin_on_time_then_go_in_order(dbstress, mockup):
    """max_pool_size 1 and a server that answers each update after 1.5 s:
    three workers due at the same time each log their write and read the
    clock when due, then their updates reach the server one at a time in
    the order they were due."""
    workers, answer_after = 3, 1.5
    arrivals = []  # (_id, monotonic arrival, update_time ms), first write of each
    in_flight = [0]
    peak = [0]
    lock = threading.Lock()

    def respond(req, _id):
        ut = utc_millis(req.doc["updates"][0]["u"]["$set"]["update_time"])
        with lock:
            if _id not in [a[0] for a in arrivals]:
                arrivals.append((_id, time.monotonic(), ut))
            in_flight[0] += 1
            peak[0] = max(peak[0], in_flight[0])

        def done():
            with lock:
                in_flight[0] -= 1
            req.ok(n=1)

        timer = threading.Timer(answer_after, done)
        timer.daemon = True
        timer.start()

    rc, out, err, _, _ = run_small_plan(dbstress, mockup, respond, 1, workers, 1000, 7)
    assert rc == 0, err[-3000:]
    assert out == "", out
    assert "update fail" not in err
    assert peak[0] == 1, peak[0]
    ids = [a[0] for a in arrivals]
    assert ids == list(range(workers)), arrivals
    # Each update reached the server only once the one before was answered.
    for prev, cur in zip(arrivals, arrivals[1:]):
        assert cur[1] - prev[1] >= answer_after - 0.2, arrivals
    # But every worker read the clock when it was due (1 ms apart), not when
    # its turn came: the last one's update_time is older than its wait.
    times = [a[2] for a in arrivals]
    assert max(times) - min(times) < 300, times
    # And logged its write then, too.
    logged = dbset_times(err)
    assert sorted(logged) == list(range(workers)), logged
    assert max(logged.values()) - min(logged.values()) <= 1, logged
    for _id, _, ut in arrivals:
        assert abs(logged[_id] - ut // 1000) <= 1, (_id, logged[_id], ut)


def not_writable_primary(req):
    req.command_err(
        code=10107, codeName="NotWritablePrimary", errmsg="not primary", errorLabels=["RetryableWriteError"]
    )


def drop_connection(req):
    # Shut down, not only closed: the server's reading thread keeps the
    # socket open otherwise.
    req._client.shutdown(socket.SHUT_RDWR)
    req._client.close()


# name: (deployment, url options, answers to the attempts of one write,
#        updates sent per write, whether the write succeeds)
RETRIES = {
    "not writable primary, then acknowledged": ("rs", "", [not_writable_primary], 2, True),
    "dropped connection, then acknowledged": ("rs", "", [drop_connection], 2, True),
    "two retryable failures in a row": ("rs", "", [not_writable_primary, not_writable_primary], 2, False),
    "retryWrites=false": ("rs", "&retryWrites=false", [not_writable_primary], 1, False),
    "standalone": ("standalone", "", [not_writable_primary], 1, False),
}


@pytest.mark.parametrize("name", list(RETRIES))
def test_retryable_writes(dbstress, mockup, name):
    """One worker writes every 400 ms; each write's first attempts meet the
    scripted answers, later ones are acknowledged. A retried write goes
    again once, with the same session and transaction number."""
    deployment, options, answers, sends, succeeds = RETRIES[name]
    url = make_replica_set_primary(mockup) + options if deployment == "rs" else None
    attempts = {}
    writes = []  # the updates of each write, in order
    lock = threading.Lock()

    def respond(req, _id):
        doc = req.doc
        key = (str(doc["lsid"]["id"]), doc["txnNumber"]) if "txnNumber" in doc else object()
        with lock:
            n = attempts.get(key, 0)
            attempts[key] = n + 1
            if n == 0:
                writes.append([])
            writes[-1].append(doc)
        if n < len(answers):
            answers[n](req)
        else:
            req.ok(n=1)

    rc, out, err, _, _ = run_small_plan(
        dbstress, mockup, respond, 0, 1, 400, 6, url=url, connect_timeout=2000, server_selection_timeout=5000
    )
    assert rc == 0, err[-3000:]
    bodies = log_bodies(err)
    calls = [l for l in bodies if l == "[DBSet] instance: 0"]
    with lock:
        done = [w for w in writes if len(w) >= sends or w is not writes[-1]]
    assert len(done) >= 2, (len(done), err[-3000:])
    for w in done:
        assert len(w) == sends, [d.get("txnNumber") for d in w]
        if sends == 2:
            assert w[0]["lsid"] == w[1]["lsid"] and w[0]["txnNumber"] == w[1]["txnNumber"]
        else:
            assert "txnNumber" not in w[0]
    kv = [l for l in bodies if l.startswith("[MongoKvSet]: err ")]
    update_fail = [l for l in bodies if l.startswith("[MongoDB] update fail: ")]
    set_fail = out.splitlines()
    if succeeds:
        assert out == "" and kv == [] and update_fail == [], err[-3000:]
    else:
        # Each failed write: both lines and one "set fail:", the last write
        # perhaps cut short by the end of the run.
        assert set(set_fail) == {"set fail: 0"}, out
        assert len(set_fail) == len(kv) == len(update_fail)
        assert len(calls) - 1 <= len(set_fail) <= len(calls)
        assert len(set_fail) >= len(done) - 1

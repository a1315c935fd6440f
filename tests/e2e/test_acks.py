"""The record of acknowledged writes (acks_cfg) and dbstress-verify: against a
scripted server that acknowledges writes it does not keep, mongo-java-server
restarted in memory, FerretDB killed and started again on its data, dbstress
itself killed; and the start-up refusals of both. Small plans run through
write_probe; every server is on 127.0.0.1 at a free port."""

import contextlib
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import bson
import pytest

from dbstress_testing.configs import mongo_config
from dbstress_testing.mongo_java_server import LAUNCHER, MongoJavaServer, need_mongo_java_server
from dbstress_testing.paths import BINARY, ROOT
from dbstress_testing.plans import start_probe
from dbstress_testing.ports import free_port
from dbstress_testing.processes import as_nobody_if_root, log_bodies
from dbstress_testing.scripted_server import serve
from dbstress_testing.waiting import wait_until

from dbstress_verify import record as acks_record
from dbstress_verify.compare import millis

VERIFY = ROOT / "tools" / "dbstress-verify"
ACKS = "run.acks"


def acks_config(url, path=ACKS, **fields):
    cfg = json.loads(mongo_config(url, **fields))
    cfg["acks_cfg"] = {"path": path}
    return json.dumps(cfg)


def verify(*args, timeout=120):
    """dbstress-verify with `args`; (exit status, stdout, stderr)."""
    run = subprocess.run(
        [sys.executable, str(VERIFY), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
    return run.returncode, run.stdout, run.stderr


def verify_json(acks, *args):
    rc, out, err = verify(acks, "--json", *args)
    assert rc in (0, 1), (rc, out, err)
    report = json.loads(out)
    assert report["failed"] == (rc == 1)
    return rc, report


def workers_of(report, kind):
    return sorted(f["worker"] for f in report["findings"][kind])


def slots(path, workers):
    return acks_record.read(str(path)).slots[:workers]


def assert_record_holds_what_was_acknowledged(path, store):
    """Each of the 8000 slots of the record at `path` holds how many writes
    of its worker the scripted store acknowledged, the first's update_time
    and the newest's (all 0 for a worker with none)."""
    got = slots(path, 8000)
    for w in range(8000):
        times = store.acked.get(w, [])
        assert (got[w].count, got[w].first, got[w].newest) == (
            (len(times), times[0], times[-1]) if times else (0, 0, 0)
        ), w


def start_until_recorded(dbstress, workers, sleep_ms, seconds, timeout):
    """Starts the probe's plan (50 ms between starts) and waits until the
    record holds two acknowledged writes of every worker; returns the probe
    and the record's path."""
    proc = start_probe(dbstress, workers, 50, sleep_ms, seconds)
    path = dbstress.workdir / ACKS
    wait_until(
        lambda: path.exists() and min(s.count for s in slots(path, workers)) >= 2,
        timeout,
        "two acknowledged writes of every worker",
    )
    return proc, path


class ScriptedStore:
    """A scripted server (mockupdb) that keeps the documents in memory and
    answers finds from them. It acknowledges every update; every
    `drop_every`-th one (counting all workers' updates) it acknowledges
    without applying. Once `hold` is set it applies updates but never
    answers them. `acked[w]` lists the update_time (ms) of each update of
    worker w that it acknowledged, in order."""

    def __init__(self, server, drop_every=0):
        self.server, self.drop_every = server, drop_every
        self.docs, self.acked, self.updates = {}, {}, 0
        self.write_concerns = []  # of each update, as sent
        self.hold = threading.Event()
        self.held = []
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = serve(server, {"update": self._update, "find": self._find}, self._stop)

    def _apply(self, stmt):
        _id, u = stmt["q"]["_id"], stmt["u"]
        doc = self.docs.get(_id)
        if doc is None:
            doc = {"_id": _id, **u.get("$setOnInsert", {})}
        doc = {**doc, **u["$set"]}
        self.docs[_id] = doc

    def _update(self, req):
        stmt = req.doc["updates"][0]
        with self.lock:
            self.updates += 1
            self.write_concerns.append(req.doc.get("writeConcern"))
            dropped = self.drop_every and self.updates % self.drop_every == 0
            if not dropped:
                self._apply(stmt)
            if self.hold.is_set():
                self.held.append(req)
                return
            self.acked.setdefault(stmt["q"]["_id"], []).append(millis(stmt["u"]["$set"]["update_time"]))
        req.ok(n=1, nModified=1)

    def _find(self, req):
        with self.lock:
            docs = [self.docs[k] for k in sorted(self.docs)]
        req.reply({"cursor": {"id": 0, "ns": f"{req.doc['$db']}.{req.doc['find']}", "firstBatch": docs}, "ok": 1})

    def close(self):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture
def store(mockup, request):
    s = ScriptedStore(mockup, drop_every=getattr(request, "param", 0))
    yield s
    s.close()


# Rounds of sequential writes of workers 0..W-1 (write k of the run goes to
# worker k mod W); every Nth is acknowledged and dropped, so which workers
# end behind is known: with 1 round, the dropped writes were the only ones
# (no document); otherwise those dropped in the last round. A worker whose
# first write was dropped and whose next one made the document was
# recreated.
@pytest.mark.parametrize(
    "store, workers, rounds, want_lost, want_behind, want_recreated",
    [
        (3, 8, 1, [2, 5], [], []),
        (4, 6, 4, [], [1, 5], [3]),
        (5, 8, 3, [], [3], [4]),
    ],
    indirect=["store"],
    ids=["first-writes-dropped", "last-round-two", "last-round-one"],
)
def test_acknowledged_and_dropped_writes_are_reported_lost(
    dbstress, mockup, store, workers, rounds, want_lost, want_behind, want_recreated
):
    dbstress.write_config(acks_config(mockup.uri))
    run = dbstress.probe(range(workers), rounds=rounds, pause_ms=150)
    assert run.returncode == 0, run.stderr
    # The record holds exactly what the server acknowledged: the update_time
    # values it received, first and newest, and how many.
    assert_record_holds_what_was_acknowledged(dbstress.workdir / ACKS, store)

    rc, report = verify_json(dbstress.workdir / ACKS, "--url", mockup.uri, "--timeout", 10)
    assert rc == 1
    lags = {
        w: store.acked[w][-1] - millis(store.docs[w]["update_time"])
        for w in store.docs
        if store.acked[w][-1] > millis(store.docs[w]["update_time"])
    }
    assert workers_of(report, "lost") == want_lost == sorted(set(store.acked) - set(store.docs))
    assert {f["worker"]: f["lag_ms"] for f in report["findings"]["lost acknowledged write"]} == lags
    assert sorted(lags) == want_behind and all(150 <= lag < 5000 for lag in lags.values()), lags
    assert report["worst_lag_ms"] == max(lags.values(), default=0)
    assert (
        workers_of(report, "recreated")
        == want_recreated
        == sorted(w for w in store.docs if millis(store.docs[w]["insert_time"]) > store.acked[w][0])
    )
    assert report["counts"]["corrupt"] == report["counts"]["unexpected"] == 0
    assert report["acknowledged_writes"] == workers * rounds
    assert report["record"]["database"] == "stress" and report["server"]["documents"] == len(store.docs)

    # The text report says the same: a summary, then the cases.
    rc, out, err = verify(dbstress.workdir / ACKS, "--url", mockup.uri)
    assert rc == 1 and err == "", err
    assert f"lost: {len(want_lost)}\n" in out
    if lags:
        worst = max(lags, key=lags.get)
        assert f"lost acknowledged write: {len(lags)} (worst lag {lags[worst]} ms, worker {worst})\n" in out
    for w in want_lost:
        assert re.search(rf"^  worker {w}: no document; 1 acknowledged write, the newest at ", out, re.M), out
    for w, lag in lags.items():
        assert re.search(rf"^  worker {w}: update_time \S+ is {lag} ms behind", out, re.M), out
    result = [
        f"{kind} {len(ws)}"
        for kind, ws in (("lost", want_lost), ("lost acknowledged write", lags), ("recreated", want_recreated))
        if ws
    ]
    assert f"\nresult: {', '.join(result)}\n" in out, out


def test_sigkill_leaves_every_acknowledged_write_in_the_record(dbstress, mockup, store):
    dbstress.write_config(acks_config(mockup.uri, socket_timeout=-1))
    proc = start_probe(dbstress, 6, 20, 150, 60)
    wait_until(
        lambda: len(store.acked) == 6 and min(len(v) for v in store.acked.values()) >= 5,
        30,
        "five acknowledged writes of every worker",
    )
    # From here the server applies the writes it receives and answers none:
    # the writes in flight when dbstress dies were never acknowledged.
    store.hold.set()
    wait_until(lambda: len(store.held) >= 3, 10, "writes held")
    time.sleep(0.3)
    proc.proc.send_signal(signal.SIGKILL)
    proc.proc.wait(timeout=10)
    assert proc.proc.returncode == -signal.SIGKILL
    assert_record_holds_what_was_acknowledged(dbstress.workdir / ACKS, store)
    # Held writes were applied: their documents are newer than the record,
    # which is no loss.
    rc, report = verify_json(dbstress.workdir / ACKS, "--url", mockup.uri)
    assert rc == 0, report
    assert report["acknowledged_writes"] == sum(map(len, store.acked.values()))
    assert sum(report["counts"].values()) == 0


def test_a_record_cut_while_written_leaves_the_writes_going(dbstress, mockup, store):
    # truncate -s 4096 of the live record: the load must not die for its
    # side record (it did, with SIGBUS), say once what happened, and leave
    # the file for the verifier to refuse.
    dbstress.write_config(acks_config(mockup.uri))
    proc = start_probe(dbstress, 4, 20, 150, 4)
    path = dbstress.workdir / ACKS
    wait_until(
        lambda: len(store.acked) == 4 and min(len(v) for v in store.acked.values()) >= 2,
        20,
        "acknowledged writes of every worker",
    )
    os.truncate(path, 4096)
    with store.lock:
        acked_at_cut = sum(map(len, store.acked.values()))
    proc.proc.wait(timeout=30)
    assert proc.proc.returncode == 0, proc.stderr[-3000:]
    assert sum(map(len, store.acked.values())) >= acked_at_cut + 8  # the writes went on
    assert proc.stdout == ""
    fails = [l for l in log_bodies(proc.stderr) if l.startswith("[Acks] record fail")]
    assert fails == [
        f"[Acks] record fail: {ACKS} is 4096 bytes, not 260096: it was changed from outside; "
        "no further acknowledged writes are recorded, the writes go on"
    ], fails
    assert path.stat().st_size == 4096
    rc, out, err = verify(path, "--url", mockup.uri)
    assert rc == 2 and out == "", (out, err)
    assert re.fullmatch(
        r"dbstress-verify: cannot check: \S+ is 4096 bytes; its header says 260096 " r"\(8000 slots\): truncated\n", err
    ), err


# A drill stopped before any worker's first write (60 s after its start):
# the record holds no acknowledged write, so nothing is checked, whatever the
# server holds; that is no pass.
@pytest.mark.parametrize(
    "documents",
    [
        [],
        [
            {
                "_id": bson.int64.Int64(3),
                "data": b"a" * 18000,
                "update_time": datetime.datetime(2026, 12, 1),
                "insert_time": datetime.datetime(2026, 12, 1),
            }
        ],
    ],
    ids=["no-documents", "one-document"],
)
def test_a_record_without_acknowledged_writes_checks_nothing(dbstress, mockup, store, documents):
    dbstress.write_config(acks_config(mockup.uri))
    run = dbstress.probe([0, 1], rounds=0)
    assert run.returncode == 0, run.stderr
    assert acks_record.read(str(dbstress.workdir / ACKS)).acknowledged == 0
    store.docs.update({d["_id"]: d for d in documents})
    rc, out, err = verify(dbstress.workdir / ACKS, "--url", mockup.uri, "--timeout", 10)
    assert (rc, err) == (3, ""), (rc, out, err)
    assert "acknowledged writes recorded: 0\n" in out
    assert "\nresult: nothing checked: the record holds no acknowledged write\n" in out, out
    rc, out, err = verify(dbstress.workdir / ACKS, "--url", mockup.uri, "--json")
    report = json.loads(out)
    assert rc == 3 and (report["checked"], report["failed"]) == (False, False), (rc, out, err)
    assert report["server"]["documents"] == len(documents)


class FixedPortMongoJavaServer(MongoJavaServer):
    """mongo-java-server in memory on a port of the test's choosing, so that
    it can be started again where dbstress looks for it."""

    def __init__(self, port):
        super().__init__()
        self.fixed = port

    def argv(self):
        return [str(LAUNCHER), self.host, str(self.fixed), "memory"]


def test_restarted_in_memory_server_loses_then_recreates_every_worker(dbstress):
    need_mongo_java_server()
    port = free_port()
    servers = []

    def start():
        s = FixedPortMongoJavaServer(port)
        servers.append(s)
        return s.start(timeout=60)

    try:
        server = start()
        dbstress.write_config(
            acks_config(server.uri(), server_selection_timeout=1000, connect_timeout=1000, socket_timeout=2000)
        )
        workers = 6
        proc, path = start_until_recorded(dbstress, workers, 1500, 300, timeout=60)
        server.kill()  # SIGKILL: everything it held is gone
        killed_ms = int(time.time() * 1000)
        server = start()
        # dbstress stands still while it is checked.
        proc.proc.send_signal(signal.SIGSTOP)
        try:
            rc, report = verify_json(path, "--url", server.uri())
            with server.client() as c:
                docs = {d["_id"]: d for d in c.stress.stress_table_test.find()}
            lost, recreated = workers_of(report, "lost"), workers_of(report, "recreated")
            assert rc == 1
            assert lost == sorted(set(range(workers)) - set(docs)) and lost, (lost, sorted(docs))
            assert recreated == sorted(docs)
            record_now = slots(path, workers)
            for w in lost:  # acknowledged before the restart, nothing since
                assert record_now[w].newest < killed_ms
            for w in recreated:
                assert millis(docs[w]["insert_time"]) > killed_ms
            assert report["counts"]["lost acknowledged write"] == report["counts"]["corrupt"] == 0
        finally:
            proc.proc.send_signal(signal.SIGCONT)

        wait_until(
            lambda: min(s.newest for s in slots(path, workers)) > killed_ms,
            30,
            "a write of every worker on the new server",
        )
        proc.proc.send_signal(signal.SIGSTOP)
        try:
            rc, report = verify_json(path, "--url", server.uri())
        finally:
            proc.proc.send_signal(signal.SIGCONT)
        assert rc == 1
        assert report["counts"]["lost"] == report["counts"]["lost acknowledged write"] == 0, report
        assert workers_of(report, "recreated") == list(range(workers))
        assert report["counts"]["corrupt"] == report["counts"]["unexpected"] == 0
        assert "set fail:" in proc.stdout  # the writes in between failed, as they should
    finally:
        for s in servers:
            s.kill()


def test_ferretdb_killed_and_started_again_keeps_every_acknowledged_write(dbstress, ferretdb):
    dbstress.write_config(
        acks_config(ferretdb.uri(), server_selection_timeout=1000, connect_timeout=1000, socket_timeout=3000)
    )
    workers = 6
    proc, path = start_until_recorded(dbstress, workers, 400, 12, timeout=30)
    ferretdb.proc.send_signal(signal.SIGKILL)
    ferretdb.proc.wait(timeout=10)
    before = sum(s.count for s in slots(path, workers))
    time.sleep(1)
    ferretdb.stop()
    ferretdb.start()  # the same SQLite files, the same port
    proc.proc.wait(timeout=60)
    assert proc.proc.returncode == 0, proc.stderr[-3000:]
    rc, report = verify_json(path, "--url", ferretdb.uri())
    assert rc == 0, report
    assert sum(report["counts"].values()) == 0, report
    assert report["acknowledged_writes"] > before  # it wrote after the restart too
    assert report["acknowledged_workers"] == workers


@pytest.mark.parametrize(
    "options, want",
    [
        ("", None),
        ("?w=majority", {"w": "majority"}),
        ("?w=majority&journal=true", {"w": "majority", "j": True}),
    ],
)
def test_the_urls_write_concern_is_what_the_server_is_asked_for(dbstress, mockup, store, options, want):
    # What the record calls acknowledged is what the connection string asks.
    dbstress.write_config(acks_config(mockup.uri + "/" + options))
    assert dbstress.probe([0, 1]).returncode == 0
    assert store.write_concerns == [want, want]
    assert [s.count for s in slots(dbstress.workdir / ACKS, 2)] == [1, 1]


# ---- start-up refusals ----

ACKS_PANIC_TAIL = re.compile(r"\npanic: acks init fail\n\n")


@pytest.mark.parametrize(
    "path, prepare, reason",
    [
        (
            "run.acks",
            lambda d: (d / "run.acks").write_bytes(b"\0"),
            "run.acks exists and holds 1 bytes: the record of an earlier run is never overwritten",
        ),
        ("missing/run.acks", None, "open missing/run.acks: No such file or directory"),
        ("ro/run.acks", lambda d: (d / "ro").mkdir(mode=0o555), "open ro/run.acks: Permission denied"),
        ("dir", lambda d: (d / "dir").mkdir(), "open dir: Is a directory"),
        ("", None, "no path given"),
        (
            "link.acks",
            lambda d: ((d / "elsewhere").touch(), (d / "link.acks").symlink_to(d / "elsewhere")),
            "link.acks is a symbolic link: the record is never written through one",
        ),
        (
            "link.acks",
            lambda d: (d / "link.acks").symlink_to(d / "nowhere"),
            "link.acks is a symbolic link: the record is never written through one",
        ),
    ],
    ids=[
        "non-empty",
        "missing-directory",
        "read-only-directory",
        "directory",
        "empty-path",
        "link-to-empty-file",
        "dangling-link",
    ],
)
def test_startup_refuses_the_record_path(dbstress, mockup, path, prepare, reason):
    if prepare:
        prepare(dbstress.workdir)
    os.chmod(dbstress.workdir, 0o755)
    dbstress.write_config(acks_config(mockup.uri, path=path))
    before = sorted(p.name for p in dbstress.workdir.rglob("*"))
    kept = (dbstress.workdir / "run.acks").read_bytes() if (dbstress.workdir / "run.acks").is_file() else None
    with as_nobody_if_root(BINARY) if path.startswith("ro/") else contextlib.nullcontext({}) as user:
        run = subprocess.run(
            [str(BINARY)],
            cwd=dbstress.workdir,
            capture_output=True,
            text=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
            **user,
        )
    assert run.returncode == 2, run.stderr
    assert run.stdout == ""
    assert ACKS_PANIC_TAIL.search(run.stderr), run.stderr
    lines = log_bodies(run.stderr.split("panic: ", 1)[0])
    assert lines[1:] == [
        f"[DBInit] MongoDB init success: {mockup.uri}",
        f'[Acks] create fail: acks_cfg.path "{path}": {reason}',
    ], lines
    assert sorted(p.name for p in dbstress.workdir.rglob("*")) == before  # nothing made, nothing removed
    if kept is not None:
        assert (dbstress.workdir / "run.acks").read_bytes() == kept
    if (dbstress.workdir / "elsewhere").exists():
        assert (dbstress.workdir / "elsewhere").stat().st_size == 0  # not filled through the link


def test_an_empty_file_is_taken_and_no_key_makes_no_file(dbstress, mockup, store):
    (dbstress.workdir / ACKS).touch()
    dbstress.write_config(acks_config(mockup.uri))
    run = dbstress.probe([0, 7999, 8000], rounds=2)
    assert run.returncode == 0, run.stderr
    assert run.lines[2] == f"[Acks] recording acknowledged writes of 8000 workers in {ACKS}"
    got = acks_record.read(str(dbstress.workdir / ACKS))
    assert [got.slots[w].count for w in (0, 7999)] == [2, 2] and got.acknowledged == 4  # 8000 has no slot
    assert got.database == "stress" and got.url == mockup.uri

    # Without the key, or with null, the output is that of a run without it.
    (dbstress.workdir / ACKS).unlink()
    strip = lambda r: [re.sub(r"0x[0-9a-f]+", "0x", l) for l in r.lines]
    dbstress.write_config(mongo_config(mockup.uri))
    plain = dbstress.probe([1])
    dbstress.write_config(json.dumps({**json.loads(mongo_config(mockup.uri)), "acks_cfg": None}))
    null = dbstress.probe([1])
    assert plain.returncode == null.returncode == 0
    assert strip(plain) == strip(null) and (plain.stdout, null.stdout) == ("", "")
    assert not any("[Acks]" in l for l in plain.lines)
    assert sorted(p.name for p in dbstress.workdir.iterdir()) == ["db.json"]


def _record_file(url):
    """A record laid out by hand from the contract (db/ack_record.h), for
    `url`: worker 0 with two acknowledged writes, no other."""
    import struct

    data = bytearray(4096 + 8000 * 32)
    struct.pack_into("<16sIIIIqq", data, 0, acks_record.MAGIC, 1, 4096, 8000, 32, 1797000000000, 1)
    data[48:54] = b"stress"
    data[304 : 304 + len(url)] = url.encode()
    struct.pack_into("<qqQ", data, 4096, 1797000060000, 1797000000000, 2)
    return bytes(data)


@pytest.mark.parametrize(
    "make, url, message",
    [
        (lambda rec: rec[:5000], None, r"is 5000 bytes; its header says 260096 \(8000 slots\): truncated"),
        (lambda rec: rec[:10], None, r"is not a dbstress acknowledgement record"),
        (
            lambda rec: b'{"mongo_db_cfg": {"url": "mongodb://127.0.0.1/"}}',
            None,
            r"is not a dbstress acknowledgement record",
        ),
        (
            lambda rec: rec[:16] + b"\x02" + rec[17:],
            None,
            r"is a record of version 2; this dbstress-verify reads version 1",
        ),
        (
            lambda rec: rec,
            "mongodb://stress:Pw-Zq8%23kX@127.0.0.1:PORT/?w=majority",
            r"no server answered within 2 s \(127\.0\.0\.1:\d+: \[Errno 111\] Connection refused\)",
        ),
        (
            lambda rec: rec,
            "RECORD_MASKED",
            r"the record's connection string has its password masked "
            r"\(mongodb://stress:\*\*\*\*\*\*@127\.0\.0\.1:\d+/\): give --url or --config",
        ),
    ],
    ids=["truncated", "too-short", "other-kind", "other-version", "unreachable", "masked-url"],
)
def test_verify_cannot_check(tmp_path, make, url, message):
    closed = free_port()
    masked = f"mongodb://stress:******@127.0.0.1:{closed}/"
    rec = _record_file(masked if url == "RECORD_MASKED" else f"mongodb://127.0.0.1:{closed}/")
    path = tmp_path / "run.acks"
    path.write_bytes(make(rec))
    args = [path, "--timeout", 2] + (["--url", url.replace("PORT", str(closed))] if url and "PORT" in url else [])
    rc, out, err = verify(*args, timeout=60)
    assert rc == 2, (out, err)
    assert out == ""
    assert err.startswith("dbstress-verify: cannot check: ") and err.count("\n") == 1, err
    assert re.search(message, err), err
    assert "Pw-Zq8" not in err and "Traceback" not in err


def test_verify_with_config_authenticates_and_shows_no_password(tmp_path, ferretdb_auth):
    user, password = ferretdb_auth.user, ferretdb_auth.password
    with ferretdb_auth.client() as c:
        c.stress.stress_table_test.insert_one({"_id": 12345, "data": b"x"})
    (tmp_path / "db.json").write_text(
        json.dumps(
            {
                "mongo_db_cfg": {
                    "url": ferretdb_auth.uri(),
                    "data_base": "stress",
                    "use_auth": True,
                    "auth_source": "admin",
                    "auth_mechanism": "SCRAM-SHA-256",
                    "user_name": user,
                    "password": password,
                }
            }
        )
    )
    path = tmp_path / "run.acks"
    path.write_bytes(_record_file(f"mongodb://{user}:******@127.0.0.1:{ferretdb_auth.port}/"))
    rc, out, err = verify(path, "--config", tmp_path / "db.json")
    assert rc == 1, (out, err)  # worker 0 acknowledged, no document
    assert "lost: 1\n" in out and "unexpected: 1\n" in out and "_id 12345" in out
    # A wrong password: refused by the server, and not shown.
    cfg = json.loads((tmp_path / "db.json").read_text())
    cfg["mongo_db_cfg"]["password"] = "Wr0ng-Secret-77"
    (tmp_path / "db.json").write_text(json.dumps(cfg))
    rc, out, err = verify(path, "--config", tmp_path / "db.json", "--timeout", 5)
    assert rc == 2, (out, err)
    assert password not in out + err and "Wr0ng-Secret-77" not in out + err
    assert err.startswith("dbstress-verify: cannot check: ")

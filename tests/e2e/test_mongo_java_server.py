"""mongo-java-server, the server the demo runs at full strength: the
launcher's contract (listening line, clean SIGTERM, H2 data kept across a
restart, usage errors) and the real dbstress's documents and counts
against it over its first writes."""

import datetime
import json
import re
import socket
import subprocess
import time
import urllib.request

import bson
import pytest
from prometheus_client.parser import text_string_to_metric_families

from dbstress_testing.configs import mongo_config
from dbstress_testing.mongo_java_server import LAUNCHER, MongoJavaServer, need_mongo_java_server
from dbstress_testing.ports import free_port
from dbstress_testing.waiting import wait_until

LOGGED_WRITE = re.compile(r"\[DBSet\] instance: (\d+)$", re.M)


def succeeded_writes(port):
    """dbstress_writes_total by outcome, from the metrics endpoint."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            if s.name == "dbstress_writes_total":
                out[s.labels["outcome"]] = s.value
    return out


def test_dbstress_first_writes_are_stored_whole_and_counted(dbstress, mongo_java_server):
    metrics_port = free_port()
    cfg = json.loads(mongo_config(mongo_java_server.uri(), connect_timeout=5000))
    cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{metrics_port}"}
    dbstress.write_config(json.dumps(cfg))
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    started = time.monotonic()
    # The first write is due at 60 s, then one every 100 ms as the ramp
    # reaches each worker: about 200 by 80 s, each worker's first.
    proc.wait_for(r"\[DBSet\] instance: 0$", timeout=70)
    time.sleep(max(0.0, 80 - (time.monotonic() - started)))

    col = mongo_java_server.client().stress.stress_table_test
    # Writes go on every 100 ms: take the log, the collection's _ids and the
    # endpoint between two of them, when the log has not moved meanwhile
    # (the _ids alone, so that a busy machine still reads them in time).
    read = {}

    def between_two_writes():
        read.update(
            logged=LOGGED_WRITE.findall(proc.stderr),
            ids=[d["_id"] for d in col.find({}, {"_id": 1})],
            counts=succeeded_writes(metrics_port),
        )
        return LOGGED_WRITE.findall(proc.stderr) == read["logged"] and len(read["ids"]) == len(read["logged"]) == read[
            "counts"
        ].get("succeeded")

    wait_until(between_two_writes, 30, every=0.037)
    logged, ids, counts = read["logged"], read["ids"], read["counts"]
    assert proc.alive()
    assert len(logged) >= 150, len(logged)
    assert len(ids) == len(logged) == counts["succeeded"], (len(ids), len(logged), counts)
    assert counts["failed"] == 0
    assert proc.stdout == ""  # no "set fail: N"
    # Each worker has written once so far: one document each, in order.
    assert [int(n) for n in logged] == list(range(len(logged)))
    assert sorted(ids) == list(range(len(logged)))

    raw = col.with_options(codec_options=bson.CodecOptions(document_class=bson.raw_bson.RawBSONDocument))
    for d in raw.find({}):
        fields = bson.decode(d.raw)
        assert set(fields) == {"_id", "data", "update_time", "insert_time"}
        assert type(fields["_id"]) is bson.int64.Int64, fields["_id"]
        assert fields["data"] == b"a" * 18000
        assert isinstance(fields["update_time"], datetime.datetime)
        assert fields["update_time"] == fields["insert_time"]  # the first write inserts


@pytest.mark.parametrize("backend, kept", [("memory", False), ("h2", True)])
def test_a_sigterm_restart_keeps_h2_data_and_forgets_memory(tmp_path, backend, kept):
    need_mongo_java_server()
    store = tmp_path / "store.mv.db" if backend == "h2" else None
    docs = [
        {"_id": bson.Int64(i), "data": b"a" * 18000, "update_time": datetime.datetime(2026, 12, 17, 3, 0, i)}
        for i in range(40)
    ]

    server = MongoJavaServer(backend, store).start()
    try:
        with server.client() as c:
            c.stress.stress_table_test.insert_many(docs)
            # The last one replaced: what survives is the latest write.
            c.stress.stress_table_test.update_one({"_id": 39}, {"$set": {"data": b"b" * 18000}})
        rc, out, err = server.terminate()
    finally:
        server.kill()
    assert (rc, out, err) == (0, b"", b"")

    again = MongoJavaServer(backend, store).start()
    try:
        with again.client() as c:
            got = list(c.stress.stress_table_test.find({}).sort("_id", 1))
    finally:
        again.close()
    if not kept:
        assert got == []
        return
    docs[39]["data"] = b"b" * 18000
    assert got == docs


def run_launcher(*args):
    return subprocess.run([str(LAUNCHER), *args], capture_output=True, timeout=30, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["127.0.0.1", "0"],
        ["127.0.0.1", "x", "memory"],
        ["127.0.0.1", "70000", "memory"],
        ["127.0.0.1", "-1", "memory"],
        ["127.0.0.1", "0", "disk"],
        ["127.0.0.1", "0", "h2"],
        ["127.0.0.1", "0", "memory", "extra"],
        ["", "0", "memory"],
    ],
    ids=[
        "none",
        "no-backend",
        "port-text",
        "port-high",
        "port-negative",
        "unknown-backend",
        "h2-no-file",
        "memory-with-file",
        "empty-host",
    ],
)
def test_a_wrong_argument_is_one_usage_line_and_status_2(args):
    need_mongo_java_server()
    r = run_launcher(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("mongo-java-server: ") and "usage: mongo-java-server HOST PORT" in lines[0]


def test_a_taken_port_is_one_line_and_status_1():
    need_mongo_java_server()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        r = run_launcher("127.0.0.1", str(s.getsockname()[1]), "memory")
    assert r.returncode == 1
    assert r.stdout == b""
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("mongo-java-server: cannot start on 127.0.0.1:"), lines

"""The record write through the library (write_probe): what lands on the
server, what goes over the wire, and how each failure is reported."""

import datetime
import re
import threading
import time

import pytest
from bson import BSON, Binary, Int64

from dbstress_testing.configs import mongo_config
from dbstress_testing.plans import run_small_plan
from dbstress_testing.processes import log_bodies

INIT_OK = "[DBInit] MongoDB init success:"


def lines_after_init(run):
    lines = run.lines
    idx = next(i for i, l in enumerate(lines) if l.startswith(INIT_OK))
    return lines[idx + 1 :]


def coll(server):
    return server.client().stress.stress_table_test


def test_first_write_creates_the_document(dbstress, ferretdb):
    dbstress.write_config(mongo_config(ferretdb.uri()))
    before = datetime.datetime.utcnow().replace(microsecond=0)
    run = dbstress.probe([0, 5, -7])
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    assert lines_after_init(run) == ["[DBSet] instance: 0", "[DBSet] instance: 5", "[DBSet] instance: -7"]
    with ferretdb.client() as c:
        docs = {d["_id"]: d for d in c.stress.stress_table_test.find()}
    assert sorted(docs) == [-7, 0, 5]
    for key, d in docs.items():
        assert isinstance(d["_id"], Int64)
        assert set(d) == {"_id", "data", "update_time", "insert_time"}
        assert isinstance(d["data"], bytes) and d["data"] == b"a" * 18000
        assert d["update_time"] == d["insert_time"]
        assert d["update_time"] >= before - datetime.timedelta(seconds=1)


def test_later_write_keeps_insert_time_and_other_fields(dbstress, ferretdb):
    dbstress.write_config(mongo_config(ferretdb.uri()))
    assert dbstress.probe([3]).returncode == 0
    with ferretdb.client() as c:
        col = c.stress.stress_table_test
        first = col.find_one({"_id": 3})
        col.update_one({"_id": 3}, {"$set": {"note": "added elsewhere", "data": b"old"}})
        time.sleep(0.01)
        assert dbstress.probe([3], payload=100).returncode == 0
        second = col.find_one({"_id": 3})
    assert second["insert_time"] == first["insert_time"]
    assert second["update_time"] > first["update_time"]
    assert second["data"] == b"a" * 100
    assert second["note"] == "added elsewhere"


def test_empty_payload(dbstress, ferretdb):
    dbstress.write_config(mongo_config(ferretdb.uri()))
    assert dbstress.probe([1], payload=0).returncode == 0
    with ferretdb.client() as c:
        raw = c.stress.stress_table_test.find_one({"_id": 1})
    assert raw["data"] == b""


def test_empty_database_name_fails_before_sending(dbstress, mockup):
    """Every cycle of every worker fails in the client, logged in both
    failure lines and "set fail:", and no update reaches the server."""
    updates = []
    rc, out, err, _, _ = run_small_plan(
        dbstress,
        mockup,
        lambda req, _id: (updates.append(req.doc), req.ok(n=1)),
        0,
        2,
        300,
        4,
        data_base="",
        connect_timeout=2000,
        server_selection_timeout=3000,
    )
    assert rc == 0, err[-3000:]
    assert updates == [], "an update reached the server"
    bodies = log_bodies(err)
    for n in (0, 1):
        calls = bodies.count(f"[DBSet] instance: {n}")
        assert calls >= 3, bodies
        kv = [l for l in bodies if l.startswith("[MongoKvSet]: err ") and l.endswith(f" , stress_table_test , {n}")]
        # The last cycle may be cut short by the end of the run.
        assert calls - 1 <= len(kv) <= calls
        assert out.splitlines().count(f"set fail: {n}") == len(kv)
    fails = [l for l in bodies if l.startswith("[MongoDB] update fail: ")]
    err_text = fails[0][len("[MongoDB] update fail: ") :]
    assert re.search(r"database name is empty", err_text), err_text
    assert set(fails) == {"[MongoDB] update fail: " + err_text}
    assert {l.split(" , ")[0] for l in bodies if l.startswith("[MongoKvSet]")} == {"[MongoKvSet]: err " + err_text}


def serve_one_update(server, respond):
    """Answers the first update command with respond(request); returns the
    request's document (in wire order)."""
    got = {}

    def loop():
        req = server.receives(timeout=30)
        while req.command_name != "update":
            req.ok()
            req = server.receives(timeout=30)
        got["doc"] = req.doc
        got["raw"] = req
        respond(req)

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    return t, got


def test_update_command_on_the_wire(dbstress, mockup):
    dbstress.write_config(mongo_config(mockup.uri, data_base="loaddb"))
    t, got = serve_one_update(mockup, lambda r: r.ok(n=1, nModified=0, upserted=[{"index": 0, "_id": 0}]))
    run = dbstress.probe([0], payload=4)
    t.join(10)
    assert run.returncode == 0, run.stderr
    doc = got["doc"]
    assert doc["update"] == "stress_table_test"
    assert doc["ordered"] is True
    assert doc["$db"] == "loaddb"
    assert "writeConcern" not in doc
    [stmt] = doc["updates"]
    assert list(stmt) == ["q", "u", "upsert"]
    assert stmt["upsert"] is True
    assert list(stmt["q"]) == ["_id"] and isinstance(stmt["q"]["_id"], Int64) and stmt["q"]["_id"] == 0
    u = stmt["u"]
    assert sorted(u) == ["$set", "$setOnInsert"]
    assert list(u["$set"]) == ["_id", "data", "update_time"]
    assert isinstance(u["$set"]["_id"], Int64) and u["$set"]["_id"] == 0
    data = u["$set"]["data"]
    assert data == b"aaaa"
    assert list(u["$setOnInsert"]) == ["insert_time"]
    assert u["$setOnInsert"]["insert_time"] == u["$set"]["update_time"]
    assert isinstance(u["$set"]["update_time"], datetime.datetime)


def test_binary_subtype_on_the_wire(dbstress, mockup):
    """The payload goes as binary subtype 0, a zero-length one included."""
    dbstress.write_config(mongo_config(mockup.uri))
    from bson.codec_options import CodecOptions

    t, got = serve_one_update(mockup, lambda r: r.ok(n=1))
    assert dbstress.probe([2], payload=0).returncode == 0
    t.join(10)
    raw = BSON.encode(got["doc"]["updates"][0]["u"]["$set"])
    # pymongo gives bytes for subtype 0; re-decode keeping the Binary type.
    decoded = BSON(raw).decode(CodecOptions())
    assert decoded["data"] == b""
    assert not isinstance(decoded["data"], Binary) or decoded["data"].subtype == 0


@pytest.mark.parametrize(
    "case, respond, message",
    [
        (
            "write error",
            lambda r: r.ok(n=0, writeErrors=[{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}]),
            r"E11000 duplicate key",
        ),
        (
            "write concern error",
            lambda r: r.ok(n=1, writeConcernError={"code": 64, "errmsg": "waiting for replication timed out"}),
            r"waiting for replication timed out",
        ),
        (
            "command error",
            lambda r: r.command_err(code=13, errmsg="not authorized on stress"),
            r"not authorized on stress",
        ),
        ("hang up", lambda r: r.hangup(), r".+"),
        ("closed mid-reply", lambda r: (r._client.sendall(b"\x50\x00\x00\x00\x01\x00"), r._client.close()), r".+"),
    ],
)
def test_failed_write_is_reported_in_both_layers(dbstress, mockup, case, respond, message):
    dbstress.write_config(mongo_config(mockup.uri, socket_timeout=5000, server_selection_timeout=3000))
    t, _ = serve_one_update(mockup, respond)
    run = dbstress.probe([42], timeout=60)
    t.join(10)
    assert run.returncode == 1, run.stderr
    after = lines_after_init(run)
    assert after[0] == "[DBSet] instance: 42"
    assert after[1].startswith("[MongoDB] update fail: "), after
    err = after[1][len("[MongoDB] update fail: ") :]
    assert re.search(message, err), err
    assert after[2] == f"[MongoKvSet]: err {err} , stress_table_test , 42"
    assert len(after) == 3

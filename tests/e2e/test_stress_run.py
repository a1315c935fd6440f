"""The built binary at work against FerretDB: the first minute, the first
writes, the server going away and coming back. These run over a minute
each; keep them few."""

import datetime
import re
import time

from dbstress_testing.configs import mongo_config
from dbstress_testing.waiting import wait_until


def count_docs(server):
    with server.client() as c:
        return c.stress.stress_table_test.count_documents({})


def test_first_writes_then_server_outage_and_recovery(dbstress, ferretdb):
    dbstress.write_config(
        mongo_config(ferretdb.uri(), server_selection_timeout=1000, connect_timeout=1000, heart_beat_interval=500)
    )
    proc = dbstress.start()
    proc.wait_for(r"init success", timeout=30)
    started = time.monotonic()

    # Nothing is written during the first minute.
    while time.monotonic() - started < 57:
        assert count_docs(ferretdb) == 0
        assert "[DBSet]" not in proc.stderr
        time.sleep(3)

    # Worker 0 writes first, just after 60 s; then the next ones in order.
    proc.wait_for(r"\[DBSet\] instance: 0$", timeout=15)
    first_write = time.monotonic() - started
    assert 59.9 <= first_write < 64, first_write
    proc.wait_for(r"\[DBSet\] instance: \d+$", count=20, timeout=15)
    order = [int(n) for n in re.findall(r"\[DBSet\] instance: (\d+)$", proc.stderr, re.M)]
    assert order[:20] == list(range(20))
    with ferretdb.client() as c:
        doc = c.stress.stress_table_test.find_one({"_id": 0})
    assert doc["data"] == b"a" * 18000
    assert doc["insert_time"] == doc["update_time"]
    assert proc.stdout == ""
    first_insert = {}
    with ferretdb.client() as c:
        for d in c.stress.stress_table_test.find({}, {"insert_time": 1}):
            first_insert[d["_id"]] = d["insert_time"]

    # The server goes away: failed writes print "set fail: N", the process
    # keeps running.
    ferretdb.stop()
    fails = proc.wait_for(r"^set fail: (\d+)$", stream="stdout", count=5, timeout=30)
    assert proc.alive()
    err = proc.stderr
    for n in set(fails):
        assert re.search(rf"\[MongoKvSet\]: err .+ , stress_table_test , {n}$", err, re.M), n
    assert "[MongoDB] update fail: " in err
    assert all(re.fullmatch(r"set fail: \d+", l) for l in proc.stdout.splitlines())

    # Back again: writes succeed and keep each document's first insert_time.
    ferretdb.start()
    restarted = datetime.datetime.utcnow()

    def five_updated():
        with ferretdb.client() as c:
            updated = list(c.stress.stress_table_test.find({"update_time": {"$gt": restarted}}))
        return updated if len(updated) >= 5 else None

    updated = wait_until(five_updated, 60, "five successful writes after the server came back", every=2)
    for d in updated:
        if d["_id"] in first_insert:
            assert d["insert_time"] == first_insert[d["_id"]]
    assert proc.alive()

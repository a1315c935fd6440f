"""dbstress-verify's comparison of the record with the documents, and its
reading of the record file: pure functions, no server, no process."""

import datetime
import struct

import pytest
from bson import Binary, Int64

from dbstress_verify import record
from dbstress_verify.compare import CORRUPT, KINDS, LOST, LOST_WRITE, RECREATED, UNEXPECTED, compare, millis
from dbstress_verify.cli import Redactor, redact_url

T0 = 1797000000000  # Unix ms
UTC = datetime.timezone.utc


def at(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, UTC)


def slot(newest, first, count):
    return record.Slot(newest, first, count)


def doc(_id, update, insert, data=b"a" * 18000, **changes):
    d = {
        "_id": Int64(_id) if isinstance(_id, int) else _id,
        "data": data,
        "update_time": at(update),
        "insert_time": at(insert),
    }
    d.update(changes)
    return {k: v for k, v in d.items() if v is not MISSING}


MISSING = object()
NONE = slot(0, 0, 0)
WROTE = slot(T0 + 120000, T0, 3)  # worker's first ack at T0, newest at T0+120 s


@pytest.mark.parametrize(
    "slots, docs, want",
    [
        # in step: the document holds the newest acknowledged write
        ([WROTE], [doc(0, T0 + 120000, T0)], {}),
        # newer than acknowledged: a write that failed after reaching the server
        ([WROTE], [doc(0, T0 + 180000, T0)], {}),
        # created before the first acknowledged write (by one that failed)
        ([WROTE], [doc(0, T0 + 120000, T0 - 60000)], {}),
        # acknowledged, no document
        ([WROTE, NONE], [], {LOST: [0]}),
        # one millisecond behind is lost, with its lag
        ([WROTE], [doc(0, T0 + 119999, T0)], {LOST_WRITE: [(0, 1)]}),
        ([WROTE], [doc(0, T0, T0)], {LOST_WRITE: [(0, 120000)]}),
        # created after the first acknowledged write: its history was lost
        ([WROTE], [doc(0, T0 + 120000, T0 + 1)], {RECREATED: [0]}),
        # both at once: recreated by a write that failed, then behind
        ([WROTE], [doc(0, T0 + 60000, T0 + 60000)], {LOST_WRITE: [(0, 60000)], RECREATED: [0]}),
        # corrupt payloads and fields; the times are still compared
        ([WROTE], [doc(0, T0 + 120000, T0, data=b"a" * 17999)], {CORRUPT: [0]}),
        ([WROTE], [doc(0, T0 + 120000, T0, data=b"a" * 17999 + b"b")], {CORRUPT: [0]}),
        ([WROTE], [doc(0, T0 + 120000, T0, data=Binary(b"a" * 18000, 5))], {CORRUPT: [0]}),
        ([WROTE], [doc(0, T0 + 120000, T0, data="a" * 18000)], {CORRUPT: [0]}),
        ([WROTE], [doc(0, T0 + 120000, T0, data=MISSING)], {CORRUPT: [0]}),
        ([WROTE], [doc(0, T0 + 60000, T0, insert_time=MISSING)], {CORRUPT: [0], LOST_WRITE: [(0, 60000)]}),
        ([WROTE], [doc(0, T0 + 120000, T0, update_time=T0 + 120000)], {CORRUPT: [0]}),
        ([WROTE], [dict(doc(0, T0 + 120000, T0), _id=0)], {CORRUPT: [0]}),  # int32, not int64
        ([WROTE], [None], {CORRUPT: [None], LOST: [0]}),  # did not decode
        # unexpected: not a worker, or a worker without an acknowledged write
        (
            [WROTE],
            [doc(0, T0 + 120000, T0), doc(1, T0, T0), doc(-1, T0, T0), doc("0", T0, T0)],
            {UNEXPECTED: [-1, 1, "0"]},
        ),  # by worker
        ([NONE], [doc(0, T0, T0)], {UNEXPECTED: [0]}),
        ([WROTE], [doc(0, T0 + 120000, T0), {"data": b""}], {UNEXPECTED: [None]}),
        # workers are compared each with its own slot
        (
            [slot(T0 + 5, T0, 2), slot(T0 + 9, T0 + 1, 2), slot(T0 + 9, T0 + 9, 1)],
            [doc(2, T0 + 9, T0 + 9), doc(0, T0 + 4, T0), doc(1, T0 + 9, T0 + 1)],
            {LOST_WRITE: [(0, 1)]},
        ),
    ],
    ids=[
        "in-step",
        "newer",
        "created-earlier",
        "lost",
        "behind-1ms",
        "behind-2min",
        "recreated",
        "recreated-and-behind",
        "data-short",
        "data-byte",
        "data-subtype",
        "data-string",
        "data-missing",
        "insert-missing",
        "update-not-date",
        "id-int32",
        "undecodable",
        "not-workers",
        "never-acked",
        "no-id",
        "per-worker",
    ],
)
def test_findings_by_kind(slots, docs, want):
    report = compare(slots, docs)
    got = {}
    for kind in KINDS:
        for f in report.findings[kind]:
            got.setdefault(kind, []).append((f.worker, f.lag_ms) if kind == LOST_WRITE else f.worker)
    assert got == want
    assert report.failed == any(k in want for k in (LOST, LOST_WRITE, RECREATED, CORRUPT))
    assert report.documents == len(docs)


def test_summary_counts_and_worst_lag():
    slots = [slot(T0 + 1000 * i, T0, i) for i in range(6)]
    docs = [doc(i, T0, T0) for i in range(1, 5)]
    report = compare(slots, docs)
    assert (report.workers, report.acknowledged_workers, report.acknowledged_writes) == (6, 5, 15)
    assert [f.worker for f in report.findings[LOST]] == [5]
    assert (report.worst.worker, report.worst.lag_ms) == (4, 4000)
    assert "4000 ms behind" in report.worst.text


def test_millis_is_exact_for_bson_dates():
    for ms in (0, 1, 999, T0 + 123, -1, -86400001):
        assert millis(at(ms)) == ms
    assert millis(datetime.datetime(1970, 1, 1, 0, 0, 0, 5000)) == 5  # naive: UTC


def header(
    version=1, slots=3, slot_size=32, header_size=4096, magic=record.MAGIC, db=b"stress", url=b"mongodb://u:******@h/"
):
    h = bytearray(header_size)
    struct.pack_into("<16sIIIIqq", h, 0, magic, version, header_size, slots, slot_size, T0, 77)
    h[48 : 48 + len(db)] = db
    h[304 : 304 + len(url)] = url
    return bytes(h)


def slots_bytes(*triples):
    return b"".join(struct.pack("<qqQ8x", *t) for t in triples)


def test_record_reads_header_and_slots():
    data = header() + slots_bytes((T0 + 5, T0, 2), (0, 0, 0), (-3, -3, 1))
    rec = record.parse(data, "r.acks")
    assert (rec.start_ms, rec.pid, rec.database, rec.url) == (T0, 77, "stress", "mongodb://u:******@h/")
    assert rec.slots == [slot(T0 + 5, T0, 2), NONE, slot(-3, -3, 1)]
    assert rec.acknowledged == 3


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "not a dbstress acknowledgement record"),
        (b'{"mongo_db_cfg": {}}' + bytes(5000), "not a dbstress acknowledgement record"),
        (header(magic=b"dbstress-acks\0\0\1") + slots_bytes(*[(0, 0, 0)] * 3), "not a dbstress acknowledgement record"),
        (header(version=2) + slots_bytes(*[(0, 0, 0)] * 3), "version 2"),
        (header(slot_size=24) + bytes(72), "slot size 24"),
        (header() + slots_bytes((0, 0, 0), (0, 0, 0)), "truncated"),
        (header() + slots_bytes(*[(0, 0, 0)] * 3)[:-1], "truncated"),
        (header()[:2000], "truncated"),
        (header() + slots_bytes(*[(0, 0, 0)] * 4), "longer than a record"),
    ],
    ids=[
        "empty",
        "other-kind",
        "magic",
        "version",
        "slot-size",
        "slot-missing",
        "byte-missing",
        "header-cut",
        "longer",
    ],
)
def test_record_refusals(data, message):
    with pytest.raises(record.RecordError, match=message):
        record.parse(data, "r.acks")


@pytest.mark.parametrize(
    "url, shown",
    [
        ("mongodb://u:pw@h:1/?w=majority", "mongodb://u:******@h:1/?w=majority"),
        ("mongodb+srv://u:p%40ss@c.example/", "mongodb+srv://u:******@c.example/"),
        ("mongodb://u@h/", "mongodb://u@h/"),
        ("mongodb://u:@h/", "mongodb://u:@h/"),
        ("mongodb://h/?authSource=a@b", "mongodb://h/?authSource=a@b"),
    ],
)
def test_urls_are_shown_without_password(url, shown):
    assert redact_url(url) == shown


def test_redactor_masks_every_known_password():
    r = Redactor()
    r.add("s3cret")
    r.add("s3cret-longer")
    r.add("")
    assert r("auth s3cret-longer failed for s3cret") == "auth ****** failed for ******"

"""The comparison of a record of acknowledged writes with the documents of
stress_table_test: pure functions over the record's slots and the decoded
documents; no I/O."""

import datetime
from dataclasses import dataclass, field

from bson.binary import Binary
from bson.int64 import Int64

PAYLOAD = b"a" * 18000
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)

# The kinds of finding, in the order the report lists them; the first four
# fail the check.
LOST = "lost"
LOST_WRITE = "lost acknowledged write"
RECREATED = "recreated"
CORRUPT = "corrupt"
UNEXPECTED = "unexpected"
KINDS = (LOST, LOST_WRITE, RECREATED, CORRUPT, UNEXPECTED)
FAILING = (LOST, LOST_WRITE, RECREATED, CORRUPT)


@dataclass(frozen=True)
class Finding:
    kind: str
    worker: object  # the worker (an int), or the document's _id as found, or None
    text: str
    lag_ms: int = 0  # for LOST_WRITE: how far the document is behind


@dataclass
class Report:
    workers: int = 0
    acknowledged_workers: int = 0
    acknowledged_writes: int = 0
    documents: int = 0
    findings: dict = field(default_factory=lambda: {k: [] for k in KINDS})

    def count(self, kind):
        return len(self.findings[kind])

    @property
    def failed(self):
        return any(self.findings[k] for k in FAILING)

    @property
    def worst(self):
        """The LOST_WRITE finding with the largest lag, or None."""
        return max(self.findings[LOST_WRITE], key=lambda f: f.lag_ms, default=None)


def millis(dt):
    """Unix milliseconds of a decoded BSON date (exact: BSON dates are whole
    milliseconds). A naive datetime is taken as UTC."""
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    return (dt - EPOCH) // datetime.timedelta(milliseconds=1)


def show_ms(ms):
    """Unix milliseconds as an ISO 8601 UTC time with milliseconds."""
    try:
        dt = EPOCH + datetime.timedelta(milliseconds=ms)
    except OverflowError:
        return f"{ms} ms"
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


# The BSON type names of the decoded values, the first match counting: bool
# before int (a bool is an int), Int64 before int (an Int64 is one too).
_BSON_TYPES = (
    (type(None), "null"),
    (bool, "bool"),
    (Int64, "int64"),
    (int, "int32"),
    (float, "double"),
    (str, "string"),
    (datetime.datetime, "date"),
    (bytes, "binary"),
    (dict, "object"),
    (list, "array"),
)


def bson_type(v):
    """The BSON type name a decoded value came from."""
    for kind, name in _BSON_TYPES:
        if isinstance(v, kind):
            return name
    return type(v).__name__


def _data_problem(data):
    # Binary of subtype 0 decodes to bytes; any other subtype to a Binary.
    if isinstance(data, Binary) and data.subtype != 0:
        return f"data is binary of subtype {data.subtype}, not 0"
    if not isinstance(data, bytes):
        return f"data is {bson_type(data)}, not binary"
    if data == PAYLOAD:
        return None
    if len(data) != len(PAYLOAD):
        return f"data is {len(data)} bytes, not {len(PAYLOAD)}"
    at = next(i for i, b in enumerate(data) if b != 0x61)
    return f"data byte {at} is 0x{data[at]:02x}, not 0x61"


def check_document(doc, slots, report):
    """Adds the findings of one document (a dict, or None for one that did
    not decode) to `report`; returns the worker it belongs to, or None."""
    report.documents += 1
    add = lambda kind, who, text, lag=0: report.findings[kind].append(Finding(kind, who, text, lag))
    if doc is None:
        add(CORRUPT, None, "a document that does not decode as BSON")
        return None
    if "_id" not in doc:
        add(UNEXPECTED, None, "a document without _id")
        return None
    _id = doc["_id"]
    if isinstance(_id, bool) or not isinstance(_id, int) or not 0 <= _id < len(slots):
        add(UNEXPECTED, _id, f"_id {_id!r} ({bson_type(_id)}): not a worker of 0 to {len(slots) - 1}")
        return None
    worker = int(_id)
    slot = slots[worker]
    if slot.count == 0:
        add(UNEXPECTED, worker, f"worker {worker}: a document, and no acknowledged write recorded")
    problems = []
    if not isinstance(_id, Int64):
        problems.append(f"_id is {bson_type(_id)}, not int64")
    if "data" not in doc:
        problems.append("data is missing")
    elif (p := _data_problem(doc["data"])) is not None:
        problems.append(p)
    times = {}
    for name in ("update_time", "insert_time"):
        if name not in doc:
            problems.append(f"{name} is missing")
        elif not isinstance(doc[name], datetime.datetime):
            problems.append(f"{name} is {bson_type(doc[name])}, not date")
        else:
            times[name] = millis(doc[name])
    if problems:
        add(CORRUPT, worker, f"worker {worker}: " + "; ".join(problems))
    if slot.count == 0:
        return worker
    if "update_time" in times and times["update_time"] < slot.newest:
        lag = slot.newest - times["update_time"]
        add(
            LOST_WRITE,
            worker,
            f"worker {worker}: update_time {show_ms(times['update_time'])} is {lag} ms "
            f"behind its newest acknowledged write, {show_ms(slot.newest)}",
            lag,
        )
    if "insert_time" in times and times["insert_time"] > slot.first:
        add(
            RECREATED,
            worker,
            f"worker {worker}: insert_time {show_ms(times['insert_time'])} is "
            f"{times['insert_time'] - slot.first} ms after its first acknowledged write, "
            f"{show_ms(slot.first)}",
        )
    return worker


def compare(slots, documents):
    """The Report of `documents` (an iterable of decoded documents, None for
    one that did not decode) against `slots` (worker i's Slot at index i)."""
    report = Report(workers=len(slots))
    report.acknowledged_workers = sum(1 for s in slots if s.count)
    report.acknowledged_writes = sum(s.count for s in slots)
    seen = set()
    for doc in documents:
        worker = check_document(doc, slots, report)
        if worker is not None:
            seen.add(worker)
    for worker, slot in enumerate(slots):
        if slot.count and worker not in seen:
            report.findings[LOST].append(
                Finding(
                    LOST,
                    worker,
                    f"worker {worker}: no document; {slot.count} acknowledged "
                    f"write{'s' if slot.count != 1 else ''}, the newest at {show_ms(slot.newest)}",
                )
            )
    for kind in KINDS:  # by worker, whatever order the server sent
        report.findings[kind].sort(key=_by_worker)
    return report


def _by_worker(finding):
    w = finding.worker
    numeric = isinstance(w, int) and not isinstance(w, bool)
    return (not numeric, w if numeric else 0, repr(w))

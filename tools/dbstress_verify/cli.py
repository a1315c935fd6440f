"""dbstress-verify ACKS [--url URL | --config db.json]: reads every document
of stress_table_test and compares it, worker by worker, with the record of
acknowledged writes that dbstress kept (acks_cfg.path). Exit status 0: nothing
lost, recreated or corrupt; 1: something was; 2: it could not check; 3: the
record holds no acknowledged write, so there was nothing to check."""

import argparse
import json
import sys

import bson
import pymongo
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from dbstress_tools import dbconf
from dbstress_tools.dbconf import MASK, password_of, redact_url
from dbstress_verify import record as acks_record
from dbstress_verify.compare import FAILING, KINDS, LOST_WRITE, compare, show_ms

COLLECTION = "stress_table_test"
OK, FOUND, CANNOT, NOTHING = 0, 1, 2, 3

HELP = """Checks, after a run (a failover drill, say), that the server still holds every
write it acknowledged. dbstress keeps the record when db.json has
"acks_cfg": {"path": "dbstress.acks"}; stop dbstress, then run this on the file.

Each worker with an acknowledged write must have its document, with an
update_time no older than its newest acknowledged one (newer is fine: a write
that failed after reaching the server) and an insert_time no later than its
first acknowledged one. Findings: lost (no document), lost acknowledged write
(behind, by how many ms), recreated (the document's history was lost), corrupt
(data not 18000 bytes of 0x61, a missing field, a field of the wrong type),
unexpected (an _id outside 0 to 7999, or a worker without an acknowledged
write; not a failure).

Exit status: 0 nothing lost, recreated or corrupt; 1 something was; 2 it could
not check (unreachable server, not a record, a record of another version);
3 nothing to check: the record holds no acknowledged write (a run stopped
before any worker's first write, 60 s after its start, was acknowledged)."""


class CannotCheck(Exception):
    pass


class Redactor:
    """Masks each known password wherever it appears in a text."""

    def __init__(self):
        self.secrets = []

    def add(self, secret):
        if secret:
            self.secrets.append(secret)

    def __call__(self, text):
        for s in sorted(self.secrets, key=len, reverse=True):
            text = text.replace(s, MASK)
        return text


def _config(path):
    """The mongo_db_cfg record of the db.json at `path`, read as dbstress
    reads it (dbstress_tools.dbconf); CannotCheck when it cannot be read, or
    when dbstress would refuse it before it connects. The client options are
    not judged: the verifier connects with its own."""
    reading = dbconf.read(acks_record.read_regular(path, CannotCheck, dbconf.MAX_FILE, dbconf.MAX_FILE_TEXT))
    if reading.stage == dbconf.URL:
        raise CannotCheck(f"{path}: no mongo_db_cfg.url")
    if reading.stage not in (dbconf.OK, dbconf.OPTIONS):
        raise CannotCheck(f"{path}: {reading.error}")
    return reading.settings.mongo


def connection(args, rec, redactor):
    """(url, client keyword arguments, database) to check against."""
    kwargs = {}
    database = rec.database
    if args.config:
        cfg = _config(args.config)
        redactor.add(cfg.password)
        url = cfg.url
        redactor.add(password_of(url))
        if cfg.use_auth:
            kwargs.update(username=cfg.user_name, password=cfg.password)
            if cfg.auth_source:
                kwargs["authSource"] = cfg.auth_source
            if cfg.auth_mechanism:
                kwargs["authMechanism"] = cfg.auth_mechanism
    elif args.url:
        url = args.url
        redactor.add(password_of(url))
    else:
        url = rec.url
        if password_of(url) == MASK:
            raise CannotCheck(f"the record's connection string has its password masked ({url}): give --url or --config")
    if args.database:
        database = args.database
    if not database:
        raise CannotCheck("the record names no database: give --database")
    return url, kwargs, database


def fetch(url, kwargs, database, timeout):
    """The documents of the collection, each decoded (None when it does not
    decode), as a generator; CannotCheck when the server cannot be read."""
    ms = int(timeout * 1000)
    try:
        client = pymongo.MongoClient(
            url,
            serverSelectionTimeoutMS=ms,
            connectTimeoutMS=ms,
            socketTimeoutMS=ms,
            appname="dbstress-verify",
            **kwargs,
        )
    except (pymongo.errors.PyMongoError, ValueError, TypeError) as e:
        raise CannotCheck(f"connection string refused: {e}") from None
    raw = CodecOptions(document_class=RawBSONDocument)
    decoded = CodecOptions(tz_aware=True)
    coll = client.get_database(database, codec_options=raw)[COLLECTION]
    try:
        cursor = coll.find({}, batch_size=500)
        for doc in cursor:
            try:
                yield bson.decode(doc.raw, codec_options=decoded)
            except Exception:  # any malformed or out-of-range value
                yield None
    except pymongo.errors.ServerSelectionTimeoutError as e:
        why = str(e).split(", Timeout: ")[0]
        raise CannotCheck(f"no server answered within {timeout:g} s ({why})") from None
    except pymongo.errors.PyMongoError as e:
        raise CannotCheck(f"reading {database}.{COLLECTION}: {e}") from None
    finally:
        client.close()


def summary_lines(rec, url, database, report):
    lines = [
        f"record: {rec.path}: {len(rec.slots)} workers, database {rec.database!r}, "
        f"started {show_ms(rec.start_ms)} by pid {rec.pid}, {rec.url}",
        f"server: {redact_url(url)}, {database}.{COLLECTION}: {report.documents} documents",
        f"workers checked: {report.workers} ({report.acknowledged_workers} with an acknowledged write)",
        f"acknowledged writes recorded: {report.acknowledged_writes}",
    ]
    for kind in KINDS:
        line = f"{kind}: {report.count(kind)}"
        if kind == LOST_WRITE:
            worst = report.worst
            line += f" (worst lag {worst.lag_ms} ms, worker {worst.worker})" if worst else " (worst lag 0 ms)"
        lines.append(line)
    failed = [f"{k} {report.count(k)}" for k in FAILING if report.count(k)]
    if failed:
        result = ", ".join(failed)
    elif not report.acknowledged_writes:
        result = "nothing checked: the record holds no acknowledged write"
    else:
        result = "nothing lost, recreated or corrupt"
    lines.append("result: " + result)
    return lines


def as_json(rec, url, database, report):
    return {
        "record": {
            "path": rec.path,
            "workers": len(rec.slots),
            "database": rec.database,
            "url": rec.url,
            "start_ms": rec.start_ms,
            "pid": rec.pid,
        },
        "server": {"url": redact_url(url), "database": database, "documents": report.documents},
        "workers_checked": report.workers,
        "acknowledged_workers": report.acknowledged_workers,
        "acknowledged_writes": report.acknowledged_writes,
        "counts": {k: report.count(k) for k in KINDS},
        "worst_lag_ms": report.worst.lag_ms if report.worst else 0,
        "findings": {
            k: [
                {
                    "worker": f.worker if isinstance(f.worker, (int, type(None))) else repr(f.worker),
                    "text": f.text,
                    **({"lag_ms": f.lag_ms} if k == LOST_WRITE else {}),
                }
                for f in report.findings[k]
            ]
            for k in KINDS
        },
        "failed": report.failed,
        "checked": report.acknowledged_writes > 0,
    }


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="dbstress-verify", description=HELP, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("acks", metavar="ACKS", help="the record file (acks_cfg.path of the run)")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--url", help="the connection string (default: the record's, when it has no password)")
    where.add_argument(
        "--config",
        metavar="DB_JSON",
        help="take the connection from this db.json's mongo_db_cfg, read as dbstress reads it",
    )
    ap.add_argument("--database", help="the database (default: the one the record names)")
    ap.add_argument("--show", type=int, default=10, metavar="N", help="cases listed of each kind (default 10)")
    ap.add_argument(
        "--timeout",
        type=float,
        default=10.0,
        metavar="S",
        help="seconds to find the server and for each reply (default 10)",
    )
    ap.add_argument("--json", action="store_true", help="print the whole report as JSON instead")
    args = ap.parse_args(argv)

    redactor = Redactor()
    out = lambda text: print(redactor(text))
    try:
        rec = acks_record.read(args.acks)
        url, kwargs, database = connection(args, rec, redactor)
        report = compare(rec.slots, fetch(url, kwargs, database, args.timeout))
    except (acks_record.RecordError, CannotCheck) as e:
        print(redactor(f"dbstress-verify: cannot check: {e}"), file=sys.stderr)
        return CANNOT
    if args.json:
        out(json.dumps(as_json(rec, url, database, report), indent=1))
    else:
        for line in summary_lines(rec, url, database, report):
            out(line)
        for kind in KINDS:
            cases = report.findings[kind]
            if cases:
                shown = cases[: max(args.show, 0)]
                out(f"\n{kind}, the first {len(shown)} of {len(cases)}:" if len(shown) < len(cases) else f"\n{kind}:")
                for f in shown:
                    out(f"  {f.text}")
    if report.failed:
        return FOUND
    return OK if report.acknowledged_writes else NOTHING

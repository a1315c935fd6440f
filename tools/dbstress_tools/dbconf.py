"""db.json as dbstress reads it: the one reading the companion commands share
(dbstress-verify --config, dbstress-config check), so that each of them
connects where dbstress connects. Pure functions but read_file; standard
library only. The syntax and the strings are json_reader's.

read(text) follows dbstress's start-up step by step and stops where dbstress
would stop:
  1. the syntax: one strict JSON text (RFC 8259; no byte-order mark, no NaN,
     at most 10000 arrays and objects nested), or nothing is read;
  2. the members map onto the records by key: exact, else ignoring case
     (ASCII letters, and U+017F for s, U+212A for k); a raw key longer than
     144 bytes matches nothing; unknown keys are skipped; repeated keys
     apply in file order, so the last one wins; two "mongo_db_cfg" objects
     fill one record; null leaves a field alone and drops a whole record
     (a later object makes a new one, from the defaults); a value of the
     wrong kind is refused, the first one in file order named;
  3. no text setting may hold a NUL character;
  4. "mongo_db_cfg" must be there with a url;
  5. the client options: the connection string's scheme, and pool sizes and
     durations dbstress's client can honour (options_error; the rest of the
     connection string is the MongoDB client's to parse, and not checked
     here).
Strings decode as dbstress decodes them: escapes resolved, each byte that
belongs to no well-formed UTF-8 sequence and each lone surrogate escape
U+FFFD. Error messages are dbstress's own words, and never show a string
value or the password.

The caller owns what it gets; nothing here keeps state between calls."""

import dataclasses
import os
import re
import stat
from dataclasses import dataclass, field

from dbstress_tools import json_reader as jr

# The most bytes of a db.json the tools read (dbstress reads any size; a
# file past this is no configuration anyone wrote).
MAX_FILE = 16 << 20
MAX_FILE_TEXT = "any db.json the tools read (16 MiB)"
LONGEST_KEY = 24  # server_selection_timeout
MAX_RAW_KEY = 6 * LONGEST_KEY  # each character as a \u escape at most
LEAVE_TO_URL = -1
INT64_MAX = (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1
NANOS_PER_MILLI = 1000000

# The stage of start-up that refused a file (Reading.stage), as dbstress's
# log names it: "parse fail", "refused", "url not found", the client's
# "connect fail".
PARSE, TEXT, URL, OPTIONS, OK = "parse", "text", "url", "options", "ok"


@dataclass
class Mongo:
    """The "mongo_db_cfg" record, with dbstress's defaults."""

    url: str = ""
    data_base: str = ""
    use_auth: bool = False
    auth_source: str = ""
    auth_mechanism: str = ""
    user_name: str = ""
    password: str = ""
    connect_timeout: int = 0
    socket_timeout: int = 0
    server_selection_timeout: int = 0
    heart_beat_interval: int = 0
    min_pool_size: int = 0
    max_pool_size: int = 0


@dataclass
class Metrics:
    """The "metrics_cfg" record."""

    listen_addr: str = ""


@dataclass
class Acks:
    """The "acks_cfg" record."""

    path: str = ""


# Each record's keys in declaration order, with their types as dbstress's
# messages name them.
TYPE_NAMES = {str: "string", bool: "bool", "int64": "int64", "uint64": "uint64"}
_MONGO_TYPES = {
    "url": str,
    "data_base": str,
    "use_auth": bool,
    "auth_source": str,
    "auth_mechanism": str,
    "user_name": str,
    "password": str,
    "connect_timeout": "int64",
    "socket_timeout": "int64",
    "server_selection_timeout": "int64",
    "heart_beat_interval": "int64",
    "min_pool_size": "uint64",
    "max_pool_size": "uint64",
}
RECORDS = {
    "mongo_db_cfg": (Mongo, _MONGO_TYPES),
    "metrics_cfg": (Metrics, {"listen_addr": str}),
    "acks_cfg": (Acks, {"path": str}),
}
ROOT_KEYS = tuple(RECORDS)
ATTRS = {"mongo_db_cfg": "mongo", "metrics_cfg": "metrics", "acks_cfg": "acks"}  # Settings' fields
SECRET_KEY = "password"
ROOT_PATH = "the configuration root"


@dataclass
class Settings:
    """The configuration root: None is a record the file dropped or never
    made (mongo starts as the defaults, as dbstress's does)."""

    mongo: Mongo = field(default_factory=Mongo)
    metrics: Metrics = None
    acks: Acks = None


@dataclass
class Key:
    """A member key as written: where (its object's path, "" for the root),
    the key decoded, the key it selected (None: unknown), and its line and
    column (counted in bytes from 1, as dbstress counts them)."""

    object_path: str
    key: str
    selected: str
    line: int
    column: int


@dataclass
class Reading:
    """What read() found. `stage` is OK, or the stage that refused the file,
    with `error` dbstress's message. `settings` is None only when the syntax
    is wrong. `keys` lists every member key of the root and of the records,
    in file order, for the checks that name misspellings."""

    stage: str
    error: str = ""
    settings: Settings = None
    keys: list = field(default_factory=list)


# ---- the decoder -----------------------------------------------------------


def equal_fold(key, declared):
    """`key` equals the lower-case ASCII `declared` ignoring letter case:
    ASCII letters fold, U+017F to s and U+212A to k, nothing else."""
    if len(key) != len(declared):
        return False
    for k, d in zip(key, declared):
        cp = ord(k)
        if cp < 0x80:
            if k.lower() != d:
                return False
        elif not (cp == 0x17F and d == "s" or cp == 0x212A and d == "k"):
            return False
    return True


def select_key(key, raw_size, keys):
    """The declared key of `keys` that a key selects (exact, else ignoring
    case), or None; a raw key past MAX_RAW_KEY bytes selects none."""
    if raw_size > MAX_RAW_KEY:
        return None
    if key in keys:
        return key
    return next((k for k in keys if equal_fold(key, k)), None)


def _integer(raw, kind):
    """The number as the integer field takes it, or None."""
    if any(c in raw for c in b".eE"):
        return None
    if kind == "uint64" and raw.startswith(b"-") or len(raw) > 21:
        return None  # longer than any 64-bit integer
    v = int(raw)
    lo, hi = (0, UINT64_MAX) if kind == "uint64" else (-INT64_MAX - 1, INT64_MAX)
    return v if lo <= v <= hi else None


class _Decoder:
    def __init__(self, text):
        self.reader = jr.Reader(text)
        self.settings = Settings()
        self.first = ""
        self.keys = []

    def _mismatch(self, token, path, type_name, show_number=True):
        if self.first:
            return
        kind = jr.TOKEN_NAMES[token]
        if token == jr.NUMBER and show_number:
            raw = self.reader.raw.decode("ascii")
            kind += " " + raw[:40] + ("..." if len(raw) > 40 else "")
        self.first = f"cannot decode {kind} into {path} of type {type_name}"

    def _key(self, object_path, keys):
        r = self.reader
        key = jr.decode_string(r.raw)
        selected = select_key(key, len(r.raw), keys)
        line, col = jr.position(r.text, r.start)
        self.keys.append(Key(object_path, key, selected, line, col))
        return selected

    def run(self):
        r = self.reader
        t = r.next()
        if t == jr.NULL:
            return
        if t != jr.BEGIN_OBJECT:
            self._mismatch(t, ROOT_PATH, "object")
            return
        while r.next() == jr.KEY:
            name = self._key("", ROOT_KEYS)
            v = r.next()
            if name is None:
                r.skip_value()
                continue
            self._record(v, name)

    def _record(self, v, name):
        attr = ATTRS[name]
        if v == jr.NULL:
            setattr(self.settings, attr, None)
            return
        if v != jr.BEGIN_OBJECT:
            self._mismatch(v, name, "object")
            self.reader.skip_value()
            return
        record_type, fields = RECORDS[name]
        rec = getattr(self.settings, attr)
        if rec is None:
            rec = record_type()
            setattr(self.settings, attr, rec)
        r = self.reader
        while r.next() == jr.KEY:
            key = self._key(name, fields)
            v = r.next()
            if key is None:
                r.skip_value()
                continue
            if v == jr.NULL:
                continue
            kind = fields[key]
            value = None
            if kind is str and v == jr.STRING:
                value = jr.decode_string(r.raw)
            elif kind is bool and v in (jr.TRUE, jr.FALSE):
                value = v == jr.TRUE
            elif kind in ("int64", "uint64") and v == jr.NUMBER:
                value = _integer(r.raw, kind)
            if value is None:
                self._mismatch(v, f"{name}.{key}", TYPE_NAMES[kind], show_number=key != SECRET_KEY)
                r.skip_value()
            else:
                setattr(rec, key, value)


def text_error(settings):
    """dbstress's refusal of a text setting that holds a NUL character, or
    "": the first such key, in declaration order."""
    for name, (_, fields) in RECORDS.items():
        rec = getattr(settings, ATTRS[name])
        if rec is None:
            continue
        for key, kind in fields.items():
            if kind is str and "\0" in getattr(rec, key):
                return f"{name}.{key} holds a NUL character (\\u0000), which no name, path or credential can hold"
    return ""


def _refusal(key, value, why):
    return f"{key} {value}: {why}"


def _range_error(key, ms):
    if not -INT64_MAX - 1 <= ms * NANOS_PER_MILLI <= INT64_MAX:
        return _refusal(key, ms, "out of range; at most 9223372036854 milliseconds are supported")
    return ""


URL_SCHEMES = ("mongodb://", "mongodb+srv://")


def options_error(mongo):
    """dbstress's refusal of the client options `mongo` asks for, or "": the
    connection string's scheme, the pool sizes, then the durations, in that
    order. The rest of the connection string is the MongoDB client's to
    parse, and is not checked here."""
    if not mongo.url.startswith(URL_SCHEMES):
        return "error parsing uri: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"
    for key in ("max_pool_size", "min_pool_size"):
        n = getattr(mongo, key)
        if n > INT64_MAX:
            return _refusal(key, n, "exceeds the client's connection limit of 9223372036854775807")
    fails_at_once = (
        "a negative timeout would make every connection fail at once; use 0 for no limit or -1 for the url's value"
    )
    for key, refuse_negative in (
        ("connect_timeout", fails_at_once),
        ("socket_timeout", fails_at_once),
        ("server_selection_timeout", ""),
    ):
        ms = getattr(mongo, key)
        if ms == LEAVE_TO_URL:
            continue
        if ms < 0 and refuse_negative:
            return _refusal(key, ms, refuse_negative)
        if err := _range_error(key, ms):
            return err
    ms = mongo.heart_beat_interval
    if ms != LEAVE_TO_URL:
        if ms <= 0:
            return _refusal(
                "heart_beat_interval", ms, "not a usable interval; it must be positive, or -1 for the url's value"
            )
        if err := _range_error("heart_beat_interval", ms):
            return err
    return ""


def read(text):
    """The Reading of a db.json's bytes, through every stage of dbstress's
    start-up up to the client options."""
    if err := jr.syntax_error(text):
        return Reading(PARSE, err)
    decoder = _Decoder(text)
    decoder.run()
    settings, keys = decoder.settings, decoder.keys
    if decoder.first:
        return Reading(PARSE, decoder.first, settings, keys)
    if err := text_error(settings):
        return Reading(TEXT, err, settings, keys)
    if settings.mongo is None or not settings.mongo.url:
        return Reading(URL, "MongoDB url not found", settings, keys)
    if err := options_error(settings.mongo):
        return Reading(OPTIONS, err, settings, keys)
    return Reading(OK, "", settings, keys)


def read_file(path):
    """(the bytes of the db.json at `path`, "") or (None, why not: a line
    that names the path). Only a regular file of at most MAX_FILE bytes;
    opened without waiting, as a FIFO without a writer would hang a plain
    open, and checked on the descriptor it reads."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        return None, f"{path}: {e.strerror}"
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None, f"{path}: not a regular file"
        chunks, size = [], 0
        while chunk := os.read(fd, min(1 << 20, MAX_FILE + 1 - size)):
            chunks.append(chunk)
            size += len(chunk)
            if size > MAX_FILE:
                return None, f"{path}: larger than {MAX_FILE_TEXT}"
        return b"".join(chunks), ""
    except OSError as e:
        return None, f"{path}: {e.strerror}"
    finally:
        os.close(fd)


MASK = "******"
_USERINFO = re.compile(r"^(mongodb(?:\+srv)?://[^@/?#]*?:)([^@/?#]*)@")


def redact_url(url):
    """`url` with the password of its user information masked."""
    return _USERINFO.sub(lambda m: m.group(1) + (MASK if m.group(2) else "") + "@", url)


def password_of(url):
    """The password of the connection string's user information, or ""."""
    m = _USERINFO.match(url)
    if not m:
        return ""
    from urllib.parse import unquote

    return unquote(m.group(2))


def as_dict(settings):
    """The settings as plain data: {record: {key: value} or None}."""
    return {
        name: (dataclasses.asdict(rec) if rec is not None else None)
        for name, rec in zip(ROOT_KEYS, (settings.mongo, settings.metrics, settings.acks))
    }

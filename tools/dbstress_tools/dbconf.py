"""db.json as dbstress reads it: the one reading the companion commands share
(dbstress-verify --config, dbstress-config check), so that each of them
connects where dbstress connects. Pure functions; standard library only.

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

MAX_DEPTH = 10000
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
    "url": str, "data_base": str, "use_auth": bool, "auth_source": str, "auth_mechanism": str,
    "user_name": str, "password": str, "connect_timeout": "int64", "socket_timeout": "int64",
    "server_selection_timeout": "int64", "heart_beat_interval": "int64", "min_pool_size": "uint64",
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


# ---- the JSON reader -------------------------------------------------------

_BEGIN_OBJECT, _END_OBJECT, _BEGIN_ARRAY, _END_ARRAY = "{", "}", "[", "]"
_KEY, _STRING, _NUMBER, _TRUE, _FALSE, _NULL, _END, _ERROR = (
    "key", "string", "number", "true", "false", "null", "end", "error")
_TOKEN_NAMES = {_BEGIN_OBJECT: "object", _BEGIN_ARRAY: "array", _STRING: "string", _NUMBER: "number",
                _TRUE: "boolean", _FALSE: "boolean", _NULL: "null"}

_WANT_VALUE = "expected the beginning of a value"
_WANT_ELEMENT_OR_END = "expected an array element or ']'"
_WANT_KEY_OR_END = "expected an object key string or '}'"
_WANT_KEY = "expected an object key string"
_WANT_COLON = "expected ':' after an object key"
_WANT_MEMBER_END = "expected ',' or '}' after an object member"
_WANT_ELEMENT_END = "expected ',' or ']' after an array element"
_WANT_NOTHING = "expected only whitespace after the top-level value"
_WANT_CLOSE_QUOTE = "expected the closing '\"' of a string"
_WANT_ESCAPED = "expected an escape sequence in place of a control character in a string"
_WANT_ESCAPE = "expected one of \" \\ / b f n r t u after '\\' in a string"
_WANT_HEX = "expected a hexadecimal digit in a \\u escape"
_WANT_MINUS_DIGIT = "expected a digit after '-' in a number"
_WANT_FRACTION_DIGIT = "expected a digit after the decimal point in a number"
_WANT_EXPONENT_DIGIT = "expected a digit in the exponent of a number"

_SPACE = b" \t\n\r"
_HEX = b"0123456789abcdefABCDEF"
_STRING_SPECIAL = re.compile(rb'["\\\x00-\x1f]')
_DIGITS = re.compile(rb"[0-9]*")
_VALUE, _VALUE_OR_END, _KEY_OR_END, _AFTER_COMMA_KEY, _COLON, _COMMA_OR_END, _DONE = range(7)


def _describe_byte(c):
    if c >= 0x80:
        return f"invalid byte 0x{c:02X}"
    special = {0x27: "\\'", 0x5C: "\\\\", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x08: "\\b", 0x0C: "\\f"}
    shown = special.get(c) or (chr(c) if 0x20 <= c < 0x7F else f"\\x{c:02X}")
    return f"invalid character '{shown}'"


def _position(text, at):
    line_start = text.rfind(b"\n", 0, at) + 1
    return text.count(b"\n", 0, at) + 1, at - line_start + 1


class _Reader:
    """A pull parser over bytes with dbstress's grammar and messages: next()
    gives one token at a time, `raw` the bytes of the last key, string or
    number, `start` where the last token began."""

    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.expect = _VALUE
        self.stack = []  # True: object, False: array
        self.raw = b""
        self.start = 0
        self.last = _NULL
        self.finished = False
        self.error = ""

    def _fail(self, at, what):
        line, col = _position(self.text, at)
        self.error = f"{_describe_byte(self.text[at])} at line {line}, column {col}: {what}"
        if at == 0 and self.text.startswith(b"\xef\xbb\xbf"):
            self.error += " (a byte-order mark is not allowed)"
        return self._stop()

    def _fail_end(self, what):
        line, col = _position(self.text, len(self.text))
        self.error = f"unexpected end of input at line {line}, column {col}: {what}"
        return self._stop()

    def _stop(self):
        self.raw = b""
        self.finished = True
        self.last = _ERROR
        return _ERROR

    def _after_value(self, t):
        self.expect = _COMMA_OR_END if self.stack else _DONE
        self.last = t
        return t

    def next(self):
        if self.finished:
            return self.last
        self.raw = b""
        text, n = self.text, len(self.text)
        while True:
            while self.pos < n and text[self.pos] in _SPACE:
                self.pos += 1
            self.start = self.pos
            e = self.expect
            if self.pos == n:
                if e == _DONE:
                    self.finished = True
                    self.last = _END
                    return _END
                return self._fail_end({_VALUE: _WANT_VALUE, _VALUE_OR_END: _WANT_ELEMENT_OR_END,
                                       _KEY_OR_END: _WANT_KEY_OR_END, _AFTER_COMMA_KEY: _WANT_KEY,
                                       _COLON: _WANT_COLON}.get(e) or
                                      (_WANT_MEMBER_END if self.stack[-1] else _WANT_ELEMENT_END))
            c = text[self.pos]
            if e == _DONE:
                return self._fail(self.pos, _WANT_NOTHING)
            if e == _COLON:
                if c != 0x3A:
                    return self._fail(self.pos, _WANT_COLON)
                self.pos += 1
                self.expect = _VALUE
                continue
            if e == _COMMA_OR_END:
                obj = self.stack[-1]
                if c == 0x2C:
                    self.pos += 1
                    self.expect = _AFTER_COMMA_KEY if obj else _VALUE
                    continue
                if c == (0x7D if obj else 0x5D):
                    self.pos += 1
                    self.stack.pop()
                    return self._after_value(_END_OBJECT if obj else _END_ARRAY)
                return self._fail(self.pos, _WANT_MEMBER_END if obj else _WANT_ELEMENT_END)
            if e in (_KEY_OR_END, _AFTER_COMMA_KEY):
                if e == _KEY_OR_END and c == 0x7D:
                    self.pos += 1
                    self.stack.pop()
                    return self._after_value(_END_OBJECT)
                if c != 0x22:
                    return self._fail(self.pos, _WANT_KEY if e == _AFTER_COMMA_KEY else _WANT_KEY_OR_END)
                t = self._string(_KEY)
                if t == _KEY:
                    self.expect = _COLON
                return t
            if e == _VALUE_OR_END and c == 0x5D:
                self.pos += 1
                self.stack.pop()
                return self._after_value(_END_ARRAY)
            return self._value()

    def _value(self):
        c = self.text[self.pos]
        if c in b"{[":
            if len(self.stack) >= MAX_DEPTH:
                line, col = _position(self.text, self.pos)
                self.error = (f"nesting too deep at line {line}, column {col}: more than {MAX_DEPTH} "
                              "nested arrays and objects")
                return self._stop()
            self.pos += 1
            self.stack.append(c == 0x7B)
            self.expect = _KEY_OR_END if c == 0x7B else _VALUE_OR_END
            self.last = _BEGIN_OBJECT if c == 0x7B else _BEGIN_ARRAY
            return self.last
        if c == 0x22:
            t = self._string(_STRING)
            return t if t == _ERROR else self._after_value(t)
        for word, token in ((b"true", _TRUE), (b"false", _FALSE), (b"null", _NULL)):
            if c == word[0]:
                return self._literal(word, token)
        if c == 0x2D or 0x30 <= c <= 0x39:
            return self._number()
        return self._fail(self.pos, _WANT_ELEMENT_OR_END if self.expect == _VALUE_OR_END else _WANT_VALUE)

    def _string(self, as_token):
        text, n = self.text, len(self.text)
        start = self.pos + 1
        i = start
        while True:
            m = _STRING_SPECIAL.search(text, i)
            if m is None:
                return self._fail_end(_WANT_CLOSE_QUOTE)
            i = m.start()
            c = text[i]
            if c == 0x22:
                self.raw = text[start:i]
                self.pos = i + 1
                self.last = as_token
                return as_token
            if c == 0x5C:
                if i + 1 >= n:
                    return self._fail_end(_WANT_ESCAPE)
                e = text[i + 1]
                if e in b'"\\/bfnrt':
                    i += 2
                    continue
                if e == 0x75:
                    for k in range(i + 2, i + 6):
                        if k >= n:
                            return self._fail_end(_WANT_HEX)
                        if text[k] not in _HEX:
                            return self._fail(k, _WANT_HEX)
                    i += 6
                    continue
                return self._fail(i + 1, _WANT_ESCAPE)
            return self._fail(i, _WANT_ESCAPED)

    def _number(self):
        text, n = self.text, len(self.text)
        start = i = self.pos
        digit_at = lambda k: k < n and 0x30 <= text[k] <= 0x39
        if text[i] == 0x2D:
            i += 1
            if i == n:
                return self._fail_end(_WANT_MINUS_DIGIT)
            if not digit_at(i):
                return self._fail(i, _WANT_MINUS_DIGIT)
        if text[i] == 0x30:
            i += 1
        else:
            i = _DIGITS.match(text, i).end()
        if i < n and text[i] == 0x2E:
            i += 1
            if i == n:
                return self._fail_end(_WANT_FRACTION_DIGIT)
            if not digit_at(i):
                return self._fail(i, _WANT_FRACTION_DIGIT)
            i = _DIGITS.match(text, i).end()
        if i < n and text[i] in b"eE":
            i += 1
            if i < n and text[i] in b"+-":
                i += 1
            if i == n:
                return self._fail_end(_WANT_EXPONENT_DIGIT)
            if not digit_at(i):
                return self._fail(i, _WANT_EXPONENT_DIGIT)
            i = _DIGITS.match(text, i).end()
        self.pos = i
        t = self._after_value(_NUMBER)
        self.raw = text[start:i]
        return t

    def _literal(self, word, token):
        for k in range(1, len(word)):
            what = f"expected '{chr(word[k])}' in the literal {word.decode()}"
            if self.pos + k >= len(self.text):
                return self._fail_end(what)
            if self.text[self.pos + k] != word[k]:
                return self._fail(self.pos + k, what)
        self.pos += len(word)
        return self._after_value(token)

    def skip_value(self):
        """Right after a token that begins a value: reads to its end. False
        on a syntax error."""
        if self.last == _ERROR:
            return False
        if self.last not in (_BEGIN_OBJECT, _BEGIN_ARRAY):
            return True
        depth = len(self.stack)
        while len(self.stack) >= depth:
            if self.next() == _ERROR:
                return False
        return True


def syntax_error(text):
    """dbstress's message for the syntax error of `text` (bytes), or ""."""
    reader = _Reader(text)
    while True:
        t = reader.next()
        if t == _END:
            return ""
        if t == _ERROR:
            return reader.error


def _sequence_length(s, i):
    """The length of the well-formed UTF-8 sequence at s[i], or 0."""
    b0 = s[i]
    if b0 < 0x80:
        return 1
    lo, hi = 0x80, 0xBF
    if 0xC2 <= b0 <= 0xDF:
        length = 2
    elif 0xE0 <= b0 <= 0xEF:
        length = 3
        lo = 0xA0 if b0 == 0xE0 else lo
        hi = 0x9F if b0 == 0xED else hi
    elif 0xF0 <= b0 <= 0xF4:
        length = 4
        lo = 0x90 if b0 == 0xF0 else lo
        hi = 0x8F if b0 == 0xF4 else hi
    else:
        return 0
    if len(s) - i < length or not lo <= s[i + 1] <= hi:
        return 0
    if any(not 0x80 <= s[i + k] <= 0xBF for k in range(2, length)):
        return 0
    return length


_SIMPLE_ESCAPES = {0x22: '"', 0x5C: "\\", 0x2F: "/", 0x62: "\b", 0x66: "\f", 0x6E: "\n", 0x72: "\r", 0x74: "\t"}


def decode_string(raw):
    """A key's or string's bytes from the reader as dbstress decodes them."""
    out = []
    n, i = len(raw), 0
    while i < n:
        c = raw[i]
        if c != 0x5C:
            if c < 0x80:
                j = i
                while j < n and raw[j] < 0x80 and raw[j] != 0x5C:
                    j += 1
                out.append(raw[i:j].decode("ascii"))
                i = j
                continue
            length = _sequence_length(raw, i)
            out.append(raw[i:i + length].decode("utf-8") if length else "\ufffd")
            i += length or 1
            continue
        e = raw[i + 1]
        if e in _SIMPLE_ESCAPES:
            out.append(_SIMPLE_ESCAPES[e])
            i += 2
            continue
        cp = int(raw[i + 2:i + 6], 16)
        i += 6
        if 0xD800 <= cp <= 0xDBFF:
            low = int(raw[i + 2:i + 6], 16) if raw[i:i + 2] == b"\\u" else -1
            if 0xDC00 <= low <= 0xDFFF:
                out.append(chr(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)))
                i += 6
            else:
                out.append("\ufffd")
        elif 0xDC00 <= cp <= 0xDFFF:
            out.append("\ufffd")
        else:
            out.append(chr(cp))
    return "".join(out)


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
        self.reader = _Reader(text)
        self.settings = Settings()
        self.first = ""
        self.keys = []

    def _mismatch(self, token, path, type_name, show_number=True):
        if self.first:
            return
        kind = _TOKEN_NAMES[token]
        if token == _NUMBER and show_number:
            raw = self.reader.raw.decode("ascii")
            kind += " " + raw[:40] + ("..." if len(raw) > 40 else "")
        self.first = f"cannot decode {kind} into {path} of type {type_name}"

    def _key(self, object_path, keys):
        r = self.reader
        key = decode_string(r.raw)
        selected = select_key(key, len(r.raw), keys)
        line, col = _position(r.text, r.start)
        self.keys.append(Key(object_path, key, selected, line, col))
        return selected

    def run(self):
        r = self.reader
        t = r.next()
        if t == _NULL:
            return
        if t != _BEGIN_OBJECT:
            self._mismatch(t, ROOT_PATH, "object")
            return
        while r.next() == _KEY:
            name = self._key("", ROOT_KEYS)
            v = r.next()
            if name is None:
                r.skip_value()
                continue
            self._record(v, name)

    def _record(self, v, name):
        attr = ATTRS[name]
        if v == _NULL:
            setattr(self.settings, attr, None)
            return
        if v != _BEGIN_OBJECT:
            self._mismatch(v, name, "object")
            self.reader.skip_value()
            return
        record_type, fields = RECORDS[name]
        rec = getattr(self.settings, attr)
        if rec is None:
            rec = record_type()
            setattr(self.settings, attr, rec)
        r = self.reader
        while r.next() == _KEY:
            key = self._key(name, fields)
            v = r.next()
            if key is None:
                r.skip_value()
                continue
            if v == _NULL:
                continue
            kind = fields[key]
            value = None
            if kind is str and v == _STRING:
                value = decode_string(r.raw)
            elif kind is bool and v in (_TRUE, _FALSE):
                value = v == _TRUE
            elif kind in ("int64", "uint64") and v == _NUMBER:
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
                return (f"{name}.{key} holds a NUL character (\\u0000), which no name, path or credential "
                        "can hold")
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
    fails_at_once = ("a negative timeout would make every connection fail at once; use 0 for no limit or -1 "
                     "for the url's value")
    for key, refuse_negative in (("connect_timeout", fails_at_once), ("socket_timeout", fails_at_once),
                                 ("server_selection_timeout", "")):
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
            return _refusal("heart_beat_interval", ms,
                            "not a usable interval; it must be positive, or -1 for the url's value")
        if err := _range_error("heart_beat_interval", ms):
            return err
    return ""


def read(text):
    """The Reading of a db.json's bytes, through every stage of dbstress's
    start-up up to the client options."""
    if err := syntax_error(text):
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
    return {name: (dataclasses.asdict(rec) if rec is not None else None)
            for name, rec in zip(ROOT_KEYS, (settings.mongo, settings.metrics, settings.acks))}

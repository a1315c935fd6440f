"""The JSON reader of dbstress's configuration decoder, for the companion
tools: a pull parser over bytes with the same grammar (RFC 8259 strictly: no
byte-order mark, comments, trailing commas, NaN or infinities; whitespace
space, tab, CR and LF only; at most MAX_DEPTH arrays and objects nested,
tracked on a list, never by recursion), the same syntax error messages (the
byte, its line and column counted in bytes from 1, what was expected), and
the same decoding of strings (decode_string). Pure; the caller owns each
Reader, one thread at a time."""

import re

MAX_DEPTH = 10000

BEGIN_OBJECT, END_OBJECT, BEGIN_ARRAY, END_ARRAY = "{", "}", "[", "]"
KEY, STRING, NUMBER, TRUE, FALSE, NULL, END, ERROR = (
    "key",
    "string",
    "number",
    "true",
    "false",
    "null",
    "end",
    "error",
)
TOKEN_NAMES = {
    BEGIN_OBJECT: "object",
    BEGIN_ARRAY: "array",
    STRING: "string",
    NUMBER: "number",
    TRUE: "boolean",
    FALSE: "boolean",
    NULL: "null",
}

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


def position(text, at):
    line_start = text.rfind(b"\n", 0, at) + 1
    return text.count(b"\n", 0, at) + 1, at - line_start + 1


class Reader:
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
        self.last = NULL
        self.finished = False
        self.error = ""

    def _fail(self, at, what):
        line, col = position(self.text, at)
        self.error = f"{_describe_byte(self.text[at])} at line {line}, column {col}: {what}"
        if at == 0 and self.text.startswith(b"\xef\xbb\xbf"):
            self.error += " (a byte-order mark is not allowed)"
        return self._stop()

    def _fail_end(self, what):
        line, col = position(self.text, len(self.text))
        self.error = f"unexpected end of input at line {line}, column {col}: {what}"
        return self._stop()

    def _stop(self):
        self.raw = b""
        self.finished = True
        self.last = ERROR
        return ERROR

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
                    self.last = END
                    return END
                return self._fail_end(
                    {
                        _VALUE: _WANT_VALUE,
                        _VALUE_OR_END: _WANT_ELEMENT_OR_END,
                        _KEY_OR_END: _WANT_KEY_OR_END,
                        _AFTER_COMMA_KEY: _WANT_KEY,
                        _COLON: _WANT_COLON,
                    }.get(e)
                    or (_WANT_MEMBER_END if self.stack[-1] else _WANT_ELEMENT_END)
                )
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
                    return self._after_value(END_OBJECT if obj else END_ARRAY)
                return self._fail(self.pos, _WANT_MEMBER_END if obj else _WANT_ELEMENT_END)
            if e in (_KEY_OR_END, _AFTER_COMMA_KEY):
                if e == _KEY_OR_END and c == 0x7D:
                    self.pos += 1
                    self.stack.pop()
                    return self._after_value(END_OBJECT)
                if c != 0x22:
                    return self._fail(self.pos, _WANT_KEY if e == _AFTER_COMMA_KEY else _WANT_KEY_OR_END)
                t = self._string(KEY)
                if t == KEY:
                    self.expect = _COLON
                return t
            if e == _VALUE_OR_END and c == 0x5D:
                self.pos += 1
                self.stack.pop()
                return self._after_value(END_ARRAY)
            return self._value()

    def _value(self):
        c = self.text[self.pos]
        if c in b"{[":
            if len(self.stack) >= MAX_DEPTH:
                line, col = position(self.text, self.pos)
                self.error = (
                    f"nesting too deep at line {line}, column {col}: more than {MAX_DEPTH} nested arrays and objects"
                )
                return self._stop()
            self.pos += 1
            self.stack.append(c == 0x7B)
            self.expect = _KEY_OR_END if c == 0x7B else _VALUE_OR_END
            self.last = BEGIN_OBJECT if c == 0x7B else BEGIN_ARRAY
            return self.last
        if c == 0x22:
            t = self._string(STRING)
            return t if t == ERROR else self._after_value(t)
        for word, token in ((b"true", TRUE), (b"false", FALSE), (b"null", NULL)):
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

        def no_digit(k, want):
            # The failure where a digit must stand at k and none does; None where one does.
            if k == n:
                return self._fail_end(want)
            if not 0x30 <= text[k] <= 0x39:
                return self._fail(k, want)
            return None

        if text[i] == 0x2D:
            i += 1
            if (failed := no_digit(i, _WANT_MINUS_DIGIT)) is not None:
                return failed
        if text[i] == 0x30:
            i += 1
        else:
            i = _DIGITS.match(text, i).end()
        if i < n and text[i] == 0x2E:
            i += 1
            if (failed := no_digit(i, _WANT_FRACTION_DIGIT)) is not None:
                return failed
            i = _DIGITS.match(text, i).end()
        if i < n and text[i] in b"eE":
            i += 1
            if i < n and text[i] in b"+-":
                i += 1
            if (failed := no_digit(i, _WANT_EXPONENT_DIGIT)) is not None:
                return failed
            i = _DIGITS.match(text, i).end()
        self.pos = i
        t = self._after_value(NUMBER)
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
        if self.last == ERROR:
            return False
        if self.last not in (BEGIN_OBJECT, BEGIN_ARRAY):
            return True
        depth = len(self.stack)
        while len(self.stack) >= depth:
            if self.next() == ERROR:
                return False
        return True


def syntax_error(text):
    """dbstress's message for the syntax error of `text` (bytes), or ""."""
    reader = Reader(text)
    while True:
        t = reader.next()
        if t == END:
            return ""
        if t == ERROR:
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
            out.append(raw[i : i + length].decode("utf-8") if length else "\ufffd")
            i += length or 1
            continue
        e = raw[i + 1]
        if e in _SIMPLE_ESCAPES:
            out.append(_SIMPLE_ESCAPES[e])
            i += 2
            continue
        cp = int(raw[i + 2 : i + 6], 16)
        i += 6
        if 0xD800 <= cp <= 0xDBFF:
            low = int(raw[i + 2 : i + 6], 16) if raw[i : i + 2] == b"\\u" else -1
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

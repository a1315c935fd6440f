"""Text from outside (the command line, an endpoint, Prometheus's labels)
made safe for each medium it reaches: a terminal or a log line (control
characters and escape sequences shown, not obeyed), XML 1.0 (characters it
cannot hold at all escaped as text), and matplotlib's labels ($...$ not
taken as mathematics). Pure functions."""

import re


def shown(text, limit=None):
    """`text` as a terminal or a log line may show it: each character that
    is not printable (ESC, the other controls, a line or paragraph
    separator) written as Python writes it in a string (\\x1b, \\n, \\u2028);
    with `limit`, cut after that many characters."""
    text = str(text)
    out = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return out if limit is None or len(out) <= limit else out[:limit] + "..."


def lines(text):
    """A text of several lines as a terminal may show it: each line shown()
    and the line ends kept."""
    return "\n".join(shown(line) for line in str(text).split("\n"))


# What XML 1.0 cannot hold, even escaped: the controls but tab, newline and
# carriage return, the surrogates, U+FFFE and U+FFFF.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def xml(text):
    """`text` as XML 1.0 can hold it: each character it cannot hold
    written as \\xNN (the rest is escaped by the XML writer)."""
    return _NOT_XML.sub(lambda m: repr(m[0])[1:-1], str(text))


def plot_label(text):
    """`text` for a matplotlib title, label or legend entry: shown(), and
    each $ escaped, so that no part of it is parsed as mathematics."""
    return shown(text).replace("$", r"\$")

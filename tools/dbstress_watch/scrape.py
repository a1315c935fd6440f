"""Reading dbstress's metrics endpoint: one HTTP GET, parsed by the Prometheus
client library's text parser into a flat snapshot of sample values.

Every failure is a ScrapeError whose text is the message a user sees; the
caller decides whether to try again (it always does)."""

import http.client
import math
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from prometheus_client.parser import text_string_to_metric_families

from .escape import shown

# The samples without which the text is not a dbstress endpoint: a figure
# is never read from a series that is not there.
REQUIRED = ("dbstress_workers_started", "dbstress_writes_total", "dbstress_write_duration_seconds_bucket")
REQUIRED_SERIES = (
    ("dbstress_writes_total", (("outcome", "succeeded"),)),
    ("dbstress_writes_total", (("outcome", "failed"),)),
    ("dbstress_write_duration_seconds_bucket", (("le", "+Inf"),)),
)
# The labels of dbstress's own series: a series of dbstress's or the
# process's families with any other label is not of the shape the figures
# are read from (its values would be missed, or counted twice).
OWN_LABELS = ("outcome", "kind", "le")
# The histogram that holds one observation per write, as
# dbstress_writes_total counts them (the figures p50, p99, max).
PER_WRITE = ("dbstress_write_duration_seconds",)

FAILURE_KINDS = ("server_selection", "network", "command", "write", "refused")

MAX_BODY = 4 << 20  # an exposition of ours is a few kB


class ScrapeError(Exception):
    """A scrape that gave no usable snapshot; str() is the user's message."""


@dataclass
class Snapshot:
    """The samples of one scrape, keyed by sample name and sorted labels,
    and the moment (monotonic seconds) the answer arrived."""

    at: float
    wall: float
    values: dict = field(default_factory=dict)

    def get(self, name, default=None, **labels):
        return self.values.get((name, tuple(sorted(labels.items()))), default)

    def buckets(self, family):
        """[(upper bound, cumulative count)] of a histogram, sorted by bound."""
        out = []
        for (name, labels), v in self.values.items():
            if name == family + "_bucket":
                le = dict(labels).get("le")
                if le is not None:
                    out.append((float(le), v))
        out.sort()
        return out


def read_exposition(text):
    """The samples of a Prometheus text exposition as {(sample name, sorted
    (label, value) pairs): float}, and each family's type as {family name:
    type}, read by the Prometheus client library's parser (which names a
    counter family without its _total). The parser's own exception when the
    text is not Prometheus text."""
    values, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in values:
                raise Duplicate(key)
            values[key] = float(s.value)
    return values, types


class Duplicate(ValueError):
    """A series served twice in one exposition (which copy is meant cannot
    be told)."""

    def __init__(self, key):
        super().__init__(series_name(*key))
        self.key = key


def series_name(name, labels):
    """A series as the exposition writes it: name{label="value",...}."""
    if not labels:
        return name
    return name + "{" + ",".join(f'{k}="{v}"' for k, v in labels) + "}"


def _le(bound):
    return "+Inf" if math.isinf(bound) else f"{bound:g}"


def _unsound(what):
    return ScrapeError(f"serves {what}; its figures are left out until it serves sound ones")


def check_shape(values):
    """ScrapeError when the samples are not of the shape dbstress serves:
    a required series missing, or a series of dbstress's or the process's
    families with a label of none of dbstress's series."""
    for name, labels in values:
        if name.startswith(("dbstress_", "process_")):
            extra = [(k, v) for k, v in labels if k not in OWN_LABELS]
            if extra:
                raise ScrapeError(
                    f"serves {series_name(name, labels)}: a label ({extra[0][0]}) of no dbstress "
                    f"series, whose values would be missed or counted twice"
                )
    for key in REQUIRED_SERIES:
        if key not in values:
            raise ScrapeError(f"serves no {series_name(*key)}: not the series dbstress serves")


def check(snap):
    """ScrapeError when a value of dbstress's or the process's families is
    not a count or a gauge can be (NaN, infinite, negative), or a
    histogram's bound is not a number; the snapshot's values are then that
    endpoint's fault, not figures."""
    for (name, labels), v in snap.values.items():
        if not name.startswith(("dbstress_", "process_")):
            continue
        if math.isnan(v) or math.isinf(v) or v < 0:
            shown = "NaN" if math.isnan(v) else f"{v:g}"
            raise ScrapeError(
                f"serves a value that cannot be: {name} is {shown}; "
                f"its figures are left out until it serves sound ones"
            )
        le = dict(labels).get("le")
        if le is not None:
            try:
                bound = float(le)
            except ValueError:
                bound = math.nan
            if math.isnan(bound):
                raise ScrapeError(
                    f"serves a histogram bound that is not a number: {name}{{le={le!r}}}; "
                    f"its figures are left out until it serves sound ones"
                )
    _check_histograms(snap)
    _check_kinds(snap)


def _check_kinds(snap):
    """The failures by kind must add up to the failed writes, give or take
    the writes under way (a kind is counted just before the outcome): a
    kind left out would read as none."""
    kinds = [v for (name, _), v in snap.values.items() if name == "dbstress_write_failures_total"]
    failed = snap.get("dbstress_writes_total", 0.0, outcome="failed")
    under_way = (snap.get("dbstress_writes_in_flight") or 0.0) + (snap.get("dbstress_writes_waiting") or 0.0)
    if abs(sum(kinds) - failed) > under_way + max(1.0, 0.001 * failed):
        raise _unsound(
            f"dbstress_write_failures_total counting {sum(kinds):g} failures by kind where "
            f"dbstress_writes_total counts {failed:g} failed"
        )


def _check_histograms(snap):
    """A histogram's counts must be cumulative, end in a +Inf bucket that
    equals its _count, and (of the duration of every write) agree with
    dbstress_writes_total, give or take the writes under way: a write is
    recorded in its histograms just before its outcome is counted, and the
    families are read one after the other."""
    families = {
        name[: -len("_bucket")] for name, _ in snap.values if name.startswith("dbstress_") and name.endswith("_bucket")
    }
    writes = snap.get("dbstress_writes_total", 0.0, outcome="succeeded") + snap.get(
        "dbstress_writes_total", 0.0, outcome="failed"
    )
    under_way = (snap.get("dbstress_writes_in_flight") or 0.0) + (snap.get("dbstress_writes_waiting") or 0.0)
    for family in sorted(families):
        buckets = snap.buckets(family)
        if not buckets or not math.isinf(buckets[-1][0]):
            raise _unsound(f"{family} without its +Inf bucket")
        for (le0, c0), (le1, c1) in zip(buckets, buckets[1:]):
            if le1 == le0:
                raise _unsound(f"{family} with two buckets of the bound {_le(le0)}")
            if c1 < c0:
                raise _unsound(
                    f"{family} whose buckets are not cumulative: le={_le(le1)} holds {c1:g}, "
                    f"fewer than the {c0:g} of le={_le(le0)}"
                )
        total = buckets[-1][1]
        count = snap.get(family + "_count")
        if count is not None and count != total:
            raise _unsound(f"{family} whose +Inf bucket ({total:g}) is not its _count ({count:g})")
        if family in PER_WRITE and abs(total - writes) > under_way + max(1.0, 0.001 * writes):
            raise _unsound(f"{family} counting {total:g} writes where dbstress_writes_total counts {writes:g}")


def parse(text, at=0.0, wall=0.0):
    """The snapshot of an exposition text; ScrapeError when it is not
    Prometheus text or not dbstress's."""
    snap = Snapshot(at=at, wall=wall)
    try:
        snap.values, _ = read_exposition(text)
    except Duplicate as e:
        raise ScrapeError(f"serves {e} twice: which copy is meant cannot be told") from None
    except Exception as e:  # the parser raises ValueError, IndexError ... on garbage
        first = text.strip().splitlines()[0][:60] if text.strip() else ""
        raise ScrapeError(f"does not serve Prometheus text ({type(e).__name__}: {e}; it begins {first!r})") from None
    present = {name for name, _ in snap.values}
    missing = [n for n in REQUIRED if n not in present]
    if missing:
        raise ScrapeError(f"serves no dbstress metrics (no {missing[0]} among {len(present)} samples)")
    check_shape(snap.values)
    check(snap)
    return snap


def _late(resp, timeout):
    if resp is None:
        return f"did not answer within {timeout:g} s"
    return f"did not answer in full within {timeout:g} s (its answer still coming)"


def usable_url(text):
    """The URL `text` as a request can send it: an http or https URL with a
    host and a valid port, its host and path encoded as a request writes
    them (IDNA, percent-encoding); ValueError saying in one line why it
    cannot be (a control character or a space, another scheme, ...)."""
    if not text or any(not c.isprintable() or c.isspace() for c in text):
        raise ValueError(f"'{shown(text, 200)}' is not a URL: it holds a space or a control character")
    try:
        parts = urllib.parse.urlsplit(text)
        port = parts.port
    except ValueError as e:
        raise ValueError(f"'{shown(text, 200)}' is not a URL ({e})") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"'{shown(text, 200)}' is not an http URL (as http://127.0.0.1:9464/metrics)")
    if parts.username is not None or parts.password is not None:
        raise ValueError(f"'{shown(text, 200)}': a URL with credentials is not read")
    host = parts.hostname
    try:
        host.encode("ascii")
    except UnicodeEncodeError:
        try:
            host = host.encode("idna").decode("ascii")
        except UnicodeError:
            raise ValueError(f"'{shown(text, 200)}': its host cannot be written in a request") from None
    netloc = f"[{host}]" if ":" in host else host
    if port is not None:
        netloc += f":{port}"
    safe = "/%:@!$&'()*+,;=~-._"
    return urllib.parse.urlunsplit(
        (
            parts.scheme,
            netloc,
            urllib.parse.quote(parts.path, safe=safe),
            urllib.parse.quote(parts.query, safe=safe + "?"),
            "",
        )
    )


@dataclass
class Answer:
    """An HTTP answer read in full: its status, reason, content type and
    body, and the moments (monotonic, unix) its last byte arrived."""

    status: int
    reason: str
    ctype: str
    body: bytes
    at: float
    wall: float


def http_get(url, timeout, accept, max_body=MAX_BODY, refused="", said=None):
    """One GET of `url`, or ScrapeError. `timeout` bounds the whole
    exchange, from the connection to the body's last byte: a server that
    trickles its answer is cut off at it; a body longer than `max_body` is
    refused once that much has come. `refused` is said after a refused
    connection; `said`, the seconds a late answer is said to have had (by
    default `timeout`)."""
    said = timeout if said is None else said
    try:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http URL: '{shown(url, 200)}'")
        port = parts.port
    except ValueError as e:  # a malformed url
        raise ScrapeError(f"is not a url the tool can read ({e})") from None
    kind = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    conn = kind(parts.hostname, port, timeout=timeout)
    deadline = time.monotonic() + timeout
    cut = threading.Event()
    resp = None
    sockets = []  # the connection's, kept: the answer reads on after conn lets it go

    def cut_off():
        # Ends a read that is still going at the deadline, whatever it waits on.
        cut.set()
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    timer = threading.Timer(timeout, cut_off)
    timer.daemon = True
    timer.start()
    try:
        conn.connect()
        sockets.append(conn.sock)
        if cut.is_set():
            raise TimeoutError
        target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
        conn.request("GET", target, headers={"Accept": accept, "Connection": "close"})
        resp = conn.getresponse()
        ctype = resp.getheader("Content-Type", "")
        body = bytearray()
        while len(body) <= max_body:
            chunk = resp.read1(65536)
            if not chunk:
                break
            body += chunk
        if cut.is_set() or time.monotonic() > deadline:
            raise TimeoutError
    except ConnectionRefusedError:
        raise ScrapeError(f"is not reachable (connection refused){refused}") from None
    except (socket.timeout, TimeoutError):
        raise ScrapeError(_late(resp, said)) from None
    except (ConnectionError, OSError, http.client.HTTPException, UnicodeError) as e:
        if cut.is_set():
            raise ScrapeError(_late(resp, said)) from None
        if isinstance(e, socket.gaierror):
            raise ScrapeError(f"is not reachable ({e})") from None
        if isinstance(e, UnicodeError):  # a host name that IDNA cannot encode
            raise ScrapeError(f"is not a url the tool can read ({type(e).__name__}: {e})") from None
        # A server that goes away in the middle of an answer.
        raise ScrapeError(f"broke off the answer ({type(e).__name__}: {e})") from None
    finally:
        timer.cancel()
        conn.close()
    if len(body) > max_body:
        raise ScrapeError(f"answered more than {max_body >> 20} MB: not what the tool reads")
    return Answer(resp.status, resp.reason, ctype, bytes(body), time.monotonic(), time.time())


def fetch(url, timeout):
    """One scrape of `url`: its snapshot, or ScrapeError (see http_get)."""
    answer = http_get(
        url, timeout, "text/plain;version=0.0.4", refused=": is dbstress running with metrics_cfg in its db.json?"
    )
    if answer.status != 200:
        raise ScrapeError(f"answered HTTP {answer.status} {shown(answer.reason, 60)}")
    ctype = answer.ctype
    if ctype and not ctype.startswith("text/plain"):
        raise ScrapeError(f"answered {shown(ctype.split(';')[0], 60)}, not Prometheus text")
    try:
        text = answer.body.decode("utf-8")
    except UnicodeDecodeError:
        raise ScrapeError("answered bytes that are not UTF-8 text") from None
    return parse(text, answer.at, answer.wall)

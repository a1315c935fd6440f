"""Where the instances of a run are read, one round at a time: a list of
metrics endpoints (given, or listed in a file that is read again when it
changes), scraped together; or a Prometheus server, whose query API gives
the instances (by their dbstress_workers_target series) and every figure.

Each source's read(timeout) returns the round's instances.Reading list and
messages for the user; it raises ScrapeError only when the round as a whole
failed (the Prometheus server did not answer). Called from one thread; the
endpoint list scrapes its endpoints on a pool of its own."""

import json
import math
import os
import re
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

from .instances import Reading
from .escape import shown
from .scrape import OWN_LABELS, REQUIRED, ScrapeError, Snapshot, check, check_shape, fetch, http_get, series_name

# Prometheus adds the target's labels (job, instance, and what relabelling
# gives) beside the labels of dbstress's own series (scrape.OWN_LABELS).
SERIES = '{{__name__=~"dbstress_.+|process_.+", job=~"{jobs}"}}'
# How long after its last sample an instance is still known to Prometheus
# discovery: long enough to name one that went down a while ago.
KNOWN_FOR = "15m"


def _endpoints(n):
    return f"{n} endpoint" + ("" if n == 1 else "s")


def endpoint_url(text):
    """A URL from a line or argument: host:port alone means
    http://host:port/metrics."""
    if "://" not in text:
        text = "http://" + text
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError:
        return text  # not a URL: refused where it is used (scrape.usable_url, scrape.http_get)
    if parts.path in ("", "/"):
        text = urllib.parse.urlunsplit(parts._replace(path="/metrics"))
    return text


def parse_endpoints(text):
    """[(url, name or None)] of an endpoints file: one endpoint a line, as a
    URL or host:port, optionally followed by a name; blank lines and
    #-comments are skipped."""
    out = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            out.append((endpoint_url(words[0]), words[1] if len(words) > 1 else None))
    return out


def _names(pairs):
    """A name for each (url, name): the given one, else host:port, else
    (when two share it) the whole URL; a given name that two share gets
    its host:port after it."""
    netlocs = [urllib.parse.urlsplit(u).netloc for u, _ in pairs]
    given = [n for _, n in pairs if n]
    out = []
    for (u, n), loc in zip(pairs, netlocs):
        short = loc if netlocs.count(loc) == 1 else u
        out.append(short if not n else n if given.count(n) == 1 else f"{n}@{short}")
    return out


class Endpoints:
    """Endpoints given on the command line and/or listed in `path`."""

    def __init__(self, urls=(), path=None):
        self.given = [(endpoint_url(u), None) for u in urls]
        self.path = path
        self.listed = []
        self.stamp = None
        self.pool = ThreadPoolExecutor(max_workers=32, thread_name_prefix="scrape")

    def label(self):
        return self.path if self.path else _endpoints(len(self.given))

    def _reread(self, messages):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
            if stamp == self.stamp:
                return
            with open(self.path, encoding="utf-8") as f:
                listed = parse_endpoints(f.read())
        except (OSError, UnicodeDecodeError) as e:
            if self.stamp != "failed":
                messages.append(
                    f"cannot read {self.path}: {getattr(e, 'strerror', None) or e}; "
                    f"keeping its {_endpoints(len(self.listed))}"
                )
            self.stamp = "failed"
            return
        if self.stamp is not None:
            messages.append(f"{self.path} changed: {_endpoints(len(listed))}")
        self.stamp, self.listed = stamp, listed

    def pairs(self, messages):
        if self.path:
            self._reread(messages)
        seen, out = set(), []
        for url, name in self.given + self.listed:
            if url not in seen:
                seen.add(url)
                out.append((url, name))
        return out

    def read(self, timeout):
        messages = []
        pairs = self.pairs(messages)

        def one(url):
            try:
                return fetch(url, timeout), None
            except ScrapeError as e:
                return None, str(e)
            except Exception as e:  # noqa: BLE001 (one instance's answer never ends the watch of all)
                return None, f"could not be read ({type(e).__name__}: {e})"

        results = list(self.pool.map(one, [u for u, _ in pairs]))
        return [
            Reading(key=url, name=name, snap=snap, error=error)
            for (url, _), name, (snap, error) in zip(pairs, _names(pairs), results)
        ], messages

    def close(self):
        self.pool.shutdown(wait=False)


# The most a query API's answer may hold: a few kB for each instance.
MAX_ANSWER = 64 << 20


class BadAnswer(ScrapeError):
    """An answer of the query API that is not of its documented shape."""

    def __init__(self, what):
        super().__init__(f"answered a query with {what}: not the Prometheus API's answer")


def _vector(data):
    """The samples of an instant query's data: [(labels, unix time, value)],
    each checked for the API's shape (an object of metric and value, the
    value a pair of a finite time and a number's text); BadAnswer
    otherwise."""
    if not isinstance(data, dict):
        raise BadAnswer(f"data of type {type(data).__name__}")
    if data.get("resultType") != "vector":
        raise BadAnswer(f"a result of type {shown(data.get('resultType'), 40)}, not a vector")
    result = data.get("result")
    if not isinstance(result, list):
        raise BadAnswer(f"a result of type {type(result).__name__}")
    out = []
    for item in result:
        if not isinstance(item, dict) or not isinstance(item.get("metric"), dict):
            raise BadAnswer("an item that is not an object with its metric")
        metric = item["metric"]
        if not all(isinstance(k, str) and isinstance(v, str) for k, v in metric.items()):
            raise BadAnswer("labels that are not text")
        value = item.get("value")
        if not isinstance(value, list) or len(value) != 2 or not isinstance(value[1], str):
            raise BadAnswer("a value that is not a pair of a time and a number")
        at = value[0]
        if isinstance(at, bool) or not isinstance(at, (int, float)) or not math.isfinite(at) or not 0 <= at < 1e11:
            raise BadAnswer(f"a sample time that cannot be: {shown(at, 40)}")
        try:
            v = float(value[1])
        except ValueError:
            raise BadAnswer(f"a value that is not a number: {shown(value[1], 40)}") from None
        out.append((metric, float(at), v))
    return out


class Prometheus:
    """The instances Prometheus scrapes, read through its HTTP API. One
    round's queries together take at most the round's timeout; an instance
    whose newest sample is older than `grace` seconds (Prometheus gives its
    last one for minutes after it stopped) is down."""

    def __init__(self, base, grace=30.0):
        self.base = base.rstrip("/")
        if self.base.endswith("/api/v1"):
            self.base = self.base[: -len("/api/v1")]
        self.grace = grace
        self.known = {}  # (job, instance) -> name, in the order found

    def label(self):
        return f"Prometheus {self.base}"

    def _get(self, path, deadline, timeout, **params):
        url = f"{self.base}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        left = deadline - time.monotonic()
        if left <= 0:
            raise ScrapeError(f"did not answer the round's queries within {timeout:g} s")
        answer = http_get(
            url, left, "application/json", max_body=MAX_ANSWER, refused=": is Prometheus running there?", said=timeout
        )
        try:
            body = json.loads(answer.body.decode("utf-8"))
        except (ValueError, RecursionError):
            body = None
        if answer.status != 200:
            detail = f": {shown(body.get('error'), 200)}" if isinstance(body, dict) and body.get("error") else ""
            raise ScrapeError(f"answered HTTP {answer.status} {shown(answer.reason, 60)}{detail}")
        if not isinstance(body, dict):
            raise ScrapeError("answered something that is not the Prometheus API's JSON")
        if body.get("status") != "success":
            raise ScrapeError(
                f"refused the query {shown(params.get('query', path), 200)}: {shown(body.get('error'), 200)}"
            )
        return body.get("data")

    def _query(self, q, at, deadline, timeout):
        return _vector(self._get("query", deadline, timeout, query=q, time=f"{at:.3f}"))

    def read(self, timeout):
        at = time.time()
        deadline = time.monotonic() + timeout
        found = self._query(f"last_over_time(dbstress_workers_target[{KNOWN_FOR}])", at, deadline, timeout)
        for metric, _, _ in found:
            k = (metric.get("job", ""), metric.get("instance", ""))
            if k not in self.known:
                self.known[k] = metric.get("pod") or k[1]
        # Only the jobs of dbstress instances: process_* of everything else
        # Prometheus scrapes stays out of the answer.
        jobs = "|".join(re.escape(j) for j in sorted({j for j, _ in self.known}))
        series = (
            self._query(SERIES.format(jobs=jobs.replace("\\", "\\\\").replace('"', '\\"')), at, deadline, timeout)
            if self.known
            else []
        )
        stamps = self._query("timestamp(dbstress_workers_started)", at, deadline, timeout)
        ups = self._query("up", at, deadline, timeout)
        errors = {}
        try:
            targets = self._get("targets", deadline, timeout, state="active")
            for t in targets.get("activeTargets", []) if isinstance(targets, dict) else []:
                labels = t.get("labels", {}) if isinstance(t, dict) else {}
                if isinstance(labels, dict):
                    errors[(labels.get("job"), labels.get("instance"))] = str(t.get("lastError") or "")
        except ScrapeError:
            pass  # only the reasons are missing then
        key = lambda m: (m.get("job", ""), m.get("instance", ""))
        values, twice = {}, {}
        for m, _, v in series:
            k = key(m)
            if k in self.known and "__name__" in m:
                labels = tuple(sorted((n, x) for n, x in m.items() if n in OWN_LABELS))
                got = values.setdefault(k, {})
                if (m["__name__"], labels) in got:
                    # Two series of the instance that differ only in labels
                    # of no dbstress series: which one is meant cannot be told.
                    twice.setdefault(k, series_name(m["__name__"], labels))
                got[(m["__name__"], labels)] = v
        stamp = {key(m): v for m, _, v in stamps}
        up = {key(m): v for m, _, v in ups}
        names = list(self.known.values())
        readings = []
        for k, name in self.known.items():
            if names.count(name) > 1:
                name = f"{k[0]}/{k[1]}"
            got = values.get(k, {})
            present = {n for n, _ in got}
            age = at - stamp[k] if k in stamp else None
            if up.get(k) == 0:
                why = errors.get(k)
                error = "Prometheus cannot scrape it" + (f": {shown(why, 200)}" if why else " (up 0)")
            elif k not in up:
                error = "no longer a target of Prometheus"
            elif k not in stamp or not got:
                error = "no recent samples in Prometheus"
            elif age > self.grace:
                error = (
                    f"no new sample for {age:.0f} s, longer than the grace of {self.grace:g} s "
                    f"(Prometheus gives its last one)"
                )
            elif k in twice:
                error = f"serves {twice[k]} twice (with labels of no dbstress series): which is meant cannot be told"
            elif any(n not in present for n in REQUIRED):
                error = "serves no dbstress metrics"
            else:
                snap = Snapshot(at=stamp[k], wall=stamp[k], values=got)
                try:
                    check_shape(got)
                    check(snap)
                except ScrapeError as e:
                    error = str(e)
                else:
                    readings.append(Reading(key="/".join(k), name=name, snap=snap))
                    continue
            readings.append(Reading(key="/".join(k), name=name, error=error))
        return readings, []

    def close(self):
        pass

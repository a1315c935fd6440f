"""Where the instances of a run are read, one round at a time: a list of
metrics endpoints (given, or listed in a file that is read again when it
changes), scraped together; or a Prometheus server, whose query API gives
the instances (by their dbstress_workers_target series) and every figure.

Each source's read(timeout) returns the round's instances.Reading list and
messages for the user; it raises ScrapeError only when the round as a whole
failed (the Prometheus server did not answer). Called from one thread; the
endpoint list scrapes its endpoints on a pool of its own."""

import json
import os
import re
import time
import urllib.error
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from .instances import Reading
from .scrape import REQUIRED, ScrapeError, Snapshot, check, fetch

# The labels of dbstress's own series; Prometheus adds the target's labels
# (job, instance, and what relabelling gives) beside them.
OWN_LABELS = ("outcome", "kind", "le")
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
    parts = urllib.parse.urlsplit(text)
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
                messages.append(f"cannot read {self.path}: {getattr(e, 'strerror', None) or e}; "
                                f"keeping its {_endpoints(len(self.listed))}")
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
        return [Reading(key=url, name=name, snap=snap, error=error)
                for (url, _), name, (snap, error) in zip(pairs, _names(pairs), results)], messages

    def close(self):
        self.pool.shutdown(wait=False)


class Prometheus:
    """The instances Prometheus scrapes, read through its HTTP API."""

    def __init__(self, base):
        self.base = base.rstrip("/")
        if self.base.endswith("/api/v1"):
            self.base = self.base[:-len("/api/v1")]
        self.known = {}  # (job, instance) -> name, in the order found

    def label(self):
        return f"Prometheus {self.base}"

    def _get(self, path, timeout, **params):
        url = f"{self.base}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                body = json.load(r)
        except urllib.error.HTTPError as e:
            detail = ""
            try:
                detail = ": " + json.load(e).get("error", "")
            except (ValueError, OSError, AttributeError):
                pass
            raise ScrapeError(f"answered HTTP {e.code} {e.reason}{detail}") from None
        except urllib.error.URLError as e:
            if isinstance(e.reason, ConnectionRefusedError):
                raise ScrapeError("is not reachable (connection refused): is Prometheus running there?") from None
            raise ScrapeError(f"is not reachable ({e.reason})") from None
        except (TimeoutError, OSError) as e:
            raise ScrapeError(f"did not answer within {timeout:g} s ({type(e).__name__})") from None
        except ValueError:
            raise ScrapeError("answered something that is not the Prometheus API's JSON") from None
        if not isinstance(body, dict) or body.get("status") != "success":
            raise ScrapeError(f"refused the query {params.get('query', path)!r}: "
                              f"{body.get('error') if isinstance(body, dict) else body}")
        return body["data"]

    def _query(self, q, at, timeout):
        data = self._get("query", timeout, query=q, time=f"{at:.3f}")
        return data.get("result", []) if data.get("resultType") == "vector" else []

    def read(self, timeout):
        at = time.time()
        found = self._query(f"last_over_time(dbstress_workers_target[{KNOWN_FOR}])", at, timeout)
        for r in found:
            k = (r["metric"].get("job", ""), r["metric"].get("instance", ""))
            if k not in self.known:
                self.known[k] = r["metric"].get("pod") or k[1]
        # Only the jobs of dbstress instances: process_* of everything else
        # Prometheus scrapes stays out of the answer.
        jobs = "|".join(re.escape(j) for j in sorted({j for j, _ in self.known}))
        series = self._query(SERIES.format(jobs=jobs.replace("\\", "\\\\").replace('"', '\\"')), at,
                             timeout) if self.known else []
        stamps = self._query("timestamp(dbstress_workers_started)", at, timeout)
        ups = self._query("up", at, timeout)
        errors = {}
        try:
            for t in self._get("targets", timeout, state="active").get("activeTargets", []):
                labels = t.get("labels", {})
                errors[(labels.get("job"), labels.get("instance"))] = t.get("lastError") or ""
        except ScrapeError:
            pass  # only the reasons are missing then
        key = lambda m: (m.get("job", ""), m.get("instance", ""))
        values = {}
        for r in series:
            k = key(r["metric"])
            if k in self.known:
                m = r["metric"]
                labels = tuple(sorted((n, v) for n, v in m.items() if n in OWN_LABELS))
                values.setdefault(k, {})[(m["__name__"], labels)] = float(r["value"][1])
        stamp = {key(r["metric"]): float(r["value"][1]) for r in stamps}
        up = {key(r["metric"]): r["value"][1] for r in ups}
        names = list(self.known.values())
        readings = []
        for k, name in self.known.items():
            if names.count(name) > 1:
                name = f"{k[0]}/{k[1]}"
            got = values.get(k, {})
            present = {n for n, _ in got}
            if up.get(k) == "0":
                why = errors.get(k)
                error = "Prometheus cannot scrape it" + (f": {why}" if why else " (up 0)")
            elif k not in up:
                error = "no longer a target of Prometheus"
            elif k not in stamp or not got:
                error = "no recent samples in Prometheus"
            elif any(n not in present for n in REQUIRED):
                error = "serves no dbstress metrics"
            else:
                snap = Snapshot(at=stamp[k], wall=stamp[k], values=got)
                try:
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

"""Debian's Prometheus server with the shipped configuration, started by a
test on a free 127.0.0.1 port, and a background scraper of an endpoint that
keeps what it was served and when, to compare what Prometheus stored with.
The test that starts either stops it."""

import json
import shutil
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
import yaml

from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port
from dbstress_testing.processes import stop_process
from dbstress_testing.waiting import wait_until

from dbstress_watch.scrape import read_exposition

DEPLOY = ROOT / "deploy" / "prometheus"

# The series whose values must arrive unchanged.
COMPARED = (
    "dbstress_workers_started",
    "dbstress_writes_total",
    "dbstress_write_failures_total",
    "dbstress_write_duration_seconds_bucket",
    "dbstress_write_duration_seconds_sum",
    "dbstress_write_duration_seconds_count",
)


def need(tool):
    if not shutil.which(tool):
        pytest.fail(f"{tool} is missing: run scripts/setup.sh")


def series(text):
    """{(sample name, sorted labels): value} of an exposition text."""
    values, _ = read_exposition(text)
    return {key: v for key, v in values.items() if key[0] in COMPARED}


class Scraper:
    """Scrapes the endpoint in the background, keeping each answer with the
    wall-clock times its request started and its answer ended."""

    def __init__(self, url):
        self.url = url
        self.seen = []  # (start, end, series)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            t0 = time.time()
            try:
                with urllib.request.urlopen(self.url, timeout=2) as r:
                    text = r.read().decode()
            except OSError:
                continue
            self.seen.append((t0, time.time(), series(text)))
            self._stop.wait(0.1)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def bracket(self, key, at):
        """The values of `key` in our last answer that ended before `at` and
        in our first one that started 0.5 s after it."""
        before = [s for t0, t1, s in self.seen if t1 < at]
        after = [s for t0, t1, s in self.seen if t0 > at + 0.5]
        return (before[-1].get(key) if before else None), (after[0].get(key) if after else None)


class Prometheus:
    """Debian's prometheus on a free 127.0.0.1 port, with the shipped
    configuration pointed at `target` (host:port, or a list of them),
    scraping every second; or with `config`, a configuration of the same
    shape whose scrape_configs are used as they are. `binary` names another
    build of the server (Debian's has no Kubernetes discovery)."""

    def __init__(self, workdir, target=None, config=None, binary="prometheus"):
        need(binary)
        cfg = config or yaml.safe_load((DEPLOY / "prometheus.yml").read_text())
        cfg["global"].update(scrape_interval="1s", scrape_timeout="1s", evaluation_interval="1s")
        cfg["rule_files"] = [str(DEPLOY / f) for f in cfg["rule_files"]]
        if config is None:
            job = next(j for j in cfg["scrape_configs"] if j["job_name"] == "dbstress")
            job["static_configs"] = [{"targets": target if isinstance(target, list) else [target]}]
        self.config = Path(workdir) / "prometheus.yml"
        self.config.write_text(yaml.safe_dump(cfg))
        self.port = free_port()
        self.log = open(Path(workdir) / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [
                binary,
                f"--config.file={self.config}",
                f"--storage.tsdb.path={Path(workdir) / 'tsdb'}",
                f"--web.listen-address=127.0.0.1:{self.port}",
                "--log.level=warn",
            ],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
        )

        def ready():
            assert self.proc.poll() is None, (Path(workdir) / "prometheus.log").read_text()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=1) as r:
                    return r.status == 200
            except OSError:
                return False

        wait_until(ready, 30, "prometheus to become ready", every=0.2)

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        return body["data"]

    def query(self, q):
        return self.api("query", query=q)["result"]

    def wait(self, q, ok, timeout=30):
        """The result of the query `q` once ok(result) holds."""
        last = []

        def answered():
            last[:] = [self.query(q)]
            return last[0] if ok(last[0]) else None

        return wait_until(answered, timeout, lambda: f"{q}: {last[0]}", every=0.5)

    def stop(self):
        stop_process(self.proc, timeout=15)
        self.log.close()

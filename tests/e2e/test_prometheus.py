"""The shipped Prometheus configuration and rules: promtool accepts them, the
rules compute what they claim (promtool's rule tests), and a real Prometheus
server scraping an endpoint holds the values that endpoint serves."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
import yaml

from dbstress_testing.fake_metrics import FakeEndpoint, advance, new_state
from dbstress_testing.live_endpoint import start_with_metrics
from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port

sys.path.insert(0, str(ROOT / "tools"))
from dbstress_watch.scrape import read_exposition  # noqa: E402

DEPLOY = ROOT / "deploy" / "prometheus"
RULES_TEST = Path(__file__).parent / "prometheus" / "rules_test.yml"
# promtool as the Prometheus project builds it (scripts/setup.sh), with the
# Kubernetes discovery that Debian's lacks.
PROMTOOL_UPSTREAM = Path(os.environ.get("PROMTOOL_UPSTREAM_BIN", ROOT / ".tools" / "bin" / "promtool-upstream"))

# The series whose values must arrive unchanged.
COMPARED = ("dbstress_workers_started", "dbstress_writes_total", "dbstress_write_failures_total",
            "dbstress_write_duration_seconds_bucket", "dbstress_write_duration_seconds_sum",
            "dbstress_write_duration_seconds_count")


def need(tool):
    if not shutil.which(tool):
        pytest.fail(f"{tool} is missing: run scripts/setup.sh")


@pytest.mark.parametrize("argv", [
    ["check", "config", str(DEPLOY / "prometheus.yml")],
    ["check", "rules", str(DEPLOY / "dbstress.rules.yml")],
    ["test", "rules", str(RULES_TEST)],
], ids=["config", "rules", "rule-tests"])
def test_promtool_accepts_the_shipped_files(argv):
    need("promtool")
    run = subprocess.run(["promtool", *argv], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "SUCCESS" in run.stdout + run.stderr


def test_the_upstream_promtool_accepts_the_kubernetes_configuration(tmp_path):
    """Debian's promtool is built without Kubernetes discovery and refuses
    kubernetes_sd_configs: the upstream build of the same version checks the
    Job's configuration, and must refuse a broken copy of it, or the check
    proves nothing."""
    if not PROMTOOL_UPSTREAM.exists():
        pytest.fail(f"{PROMTOOL_UPSTREAM} is missing: run scripts/setup.sh")
    check = lambda path: subprocess.run([str(PROMTOOL_UPSTREAM), "check", "config", str(path)],
                                        capture_output=True, text=True, timeout=60)
    ok = check(DEPLOY / "kubernetes.yml")
    assert ok.returncode == 0 and "SUCCESS" in ok.stdout + ok.stderr, ok.stdout + ok.stderr
    shutil.copy(DEPLOY / "dbstress.rules.yml", tmp_path)
    bad = tmp_path / "kubernetes.yml"
    bad.write_text((DEPLOY / "kubernetes.yml").read_text().replace("- role: pod\n", "- role: pods\n"))
    refused = check(bad)
    assert refused.returncode != 0 and "pods" in refused.stdout + refused.stderr, refused.stdout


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
    shape whose scrape_configs are used as they are."""

    def __init__(self, workdir, target=None, config=None):
        need("prometheus")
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
            ["prometheus", f"--config.file={self.config}", f"--storage.tsdb.path={Path(workdir) / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            assert self.proc.poll() is None, (Path(workdir) / "prometheus.log").read_text()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=1) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            assert time.monotonic() < deadline, "prometheus did not become ready"
            time.sleep(0.2)

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        return body["data"]

    def query(self, q):
        return self.api("query", query=q)["result"]

    def wait(self, q, ok, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            result = self.query(q)
            if ok(result):
                return result
            assert time.monotonic() < deadline, f"{q}: {result}"
            time.sleep(0.5)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


@pytest.fixture
def prometheus(tmp_path):
    started = []

    def start(target=None, config=None):
        p = Prometheus(tmp_path, target, config)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def check_prometheus_holds_what_the_endpoint_served(prom, scraper):
    """Every compared series of the endpoint is in Prometheus, and each raw
    sample Prometheus stored lies between our own scrapes just before and
    after it (all counters and workers started only grow)."""
    prom.wait('up{job="dbstress"}', lambda r: r and r[0]["value"][1] == "1")
    prom.wait('count_over_time(dbstress_workers_started[1m])', lambda r: r and float(r[0]["value"][1]) >= 3)
    time.sleep(1.0)  # our scrapes after Prometheus's last one
    served = scraper.seen[-1][2]
    stored = {}
    for name in COMPARED:
        for r in prom.query(f'{name}{{job="dbstress"}}[10s]'):
            labels = {k: v for k, v in r["metric"].items() if k not in ("__name__", "job", "instance")}
            stored[(r["metric"]["__name__"], tuple(sorted(labels.items())))] = r["values"]
    assert set(stored) == set(served)
    assert len([k for k in served if k[0] == "dbstress_write_duration_seconds_bucket"]) == 18
    checked = 0
    for key, values in stored.items():
        for at, v in values:
            lo, hi = scraper.bracket(key, float(at))
            if lo is None or hi is None:
                continue
            assert lo <= float(v) <= hi, (key, at, v, lo, hi)
            checked += 1
    assert checked >= 2 * len(stored)
    return stored


def test_prometheus_scrapes_the_values_the_endpoint_serves(prometheus, tmp_path):
    state = advance(new_state(started=4321), succeeded=1234, failed={"network": 50, "command": 6},
                    durations={0.001: 1000, 0.025: 200, 0.5: 80, 10: 9, "+Inf": 1}, cpu=12.5)
    fake = FakeEndpoint([state]).start()
    scraper = Scraper(fake.url)
    prom = prometheus(f"127.0.0.1:{fake.port}")
    try:
        stored = check_prometheus_holds_what_the_endpoint_served(prom, scraper)
    finally:
        scraper.stop()
        fake.stop()
    value = lambda name, **labels: float(stored[(name, tuple(sorted(labels.items())))][-1][1])
    assert value("dbstress_writes_total", outcome="succeeded") == 1234
    assert value("dbstress_writes_total", outcome="failed") == 56
    assert value("dbstress_write_failures_total", kind="command") == 6
    assert value("dbstress_write_duration_seconds_bucket", le="0.5") == 1280
    assert value("dbstress_write_duration_seconds_bucket", le="+Inf") == 1290
    assert value("dbstress_write_duration_seconds_count") == 1290
    # the shipped rules run on the scraped series
    ramp = prom.wait("instance:dbstress_ramp:ratio", lambda r: bool(r))
    assert float(ramp[0]["value"][1]) == pytest.approx(4321 / 8000)
    groups = prom.api("rules")["groups"]
    assert {g["name"] for g in groups} == {"dbstress.recording", "dbstress.whole", "dbstress.alerts"}
    assert all(r["health"] == "ok" for g in groups for r in g["rules"]), groups


def test_prometheus_scrapes_a_running_dbstress(dbstress, mockup, prometheus):
    proc, port = start_with_metrics(dbstress, mockup.uri)
    scraper = Scraper(f"http://127.0.0.1:{port}/metrics")
    prom = prometheus(f"127.0.0.1:{port}")
    try:
        stored = check_prometheus_holds_what_the_endpoint_served(prom, scraper)
    finally:
        scraper.stop()
    started = [float(v) for _, v in stored[("dbstress_workers_started", ())]]
    assert started == sorted(started) and started[-1] > started[0]  # the ramp, seen by Prometheus
    assert proc.alive()

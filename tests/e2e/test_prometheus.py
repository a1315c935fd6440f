"""The shipped Prometheus configuration and rules: promtool accepts them, the
rules compute what they claim (promtool's rule tests), and a real Prometheus
server scraping an endpoint holds the values that endpoint serves."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from dbstress_testing.fake_metrics import FakeEndpoint, advance, new_state
from dbstress_testing.live_endpoint import start_with_metrics
from dbstress_testing.paths import ROOT
from dbstress_testing.prometheus import COMPARED, DEPLOY, Scraper, need

RULES_TEST = Path(__file__).parent / "prometheus" / "rules_test.yml"
# promtool as the Prometheus project builds it (scripts/setup.sh), with the
# Kubernetes discovery that Debian's lacks.
PROMTOOL_UPSTREAM = Path(os.environ.get("PROMTOOL_UPSTREAM_BIN", ROOT / ".tools" / "bin" / "promtool-upstream"))


@pytest.mark.parametrize(
    "argv",
    [
        ["check", "config", str(DEPLOY / "prometheus.yml")],
        ["check", "rules", str(DEPLOY / "dbstress.rules.yml")],
        ["test", "rules", str(RULES_TEST)],
    ],
    ids=["config", "rules", "rule-tests"],
)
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
    check = lambda path: subprocess.run(
        [str(PROMTOOL_UPSTREAM), "check", "config", str(path)], capture_output=True, text=True, timeout=60
    )
    ok = check(DEPLOY / "kubernetes.yml")
    assert ok.returncode == 0 and "SUCCESS" in ok.stdout + ok.stderr, ok.stdout + ok.stderr
    shutil.copy(DEPLOY / "dbstress.rules.yml", tmp_path)
    bad = tmp_path / "kubernetes.yml"
    bad.write_text((DEPLOY / "kubernetes.yml").read_text().replace("- role: pod\n", "- role: pods\n"))
    refused = check(bad)
    assert refused.returncode != 0 and "pods" in refused.stdout + refused.stderr, refused.stdout


def check_prometheus_holds_what_the_endpoint_served(prom, scraper):
    """Every compared series of the endpoint is in Prometheus, and each raw
    sample Prometheus stored lies between our own scrapes just before and
    after it (all counters and workers started only grow)."""
    prom.wait('up{job="dbstress"}', lambda r: r and r[0]["value"][1] == "1")
    prom.wait("count_over_time(dbstress_workers_started[1m])", lambda r: r and float(r[0]["value"][1]) >= 3)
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
    state = advance(
        new_state(started=4321),
        succeeded=1234,
        failed={"network": 50, "command": 6},
        durations={0.001: 1000, 0.025: 200, 0.5: 80, 10: 9, "+Inf": 1},
        cpu=12.5,
    )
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

"""dbstress-watch over many instances: three real instances on one host (as
test_many_instances.py starts them, each running the library's smaller plan so that
writes come within seconds) watched directly and through a real Prometheus
that finds them as the Job's scrape configuration finds its pods. The
whole's totals are the sums of what the instances' own endpoints served
over the same interval, within one scrape; an instance killed mid-run is
shown down, is counted, and leaves the sums; the report holds every
instance. And the live view of many in an 80 x 24 terminal."""

import csv
import json
import os
import re
import shlex
import signal
import time

import pytest
import yaml

from dbstress_testing.fake_metrics import FakeEndpoint, new_state, ramp_script
from dbstress_testing.kubernetes import entry_argv, shipped_template
from dbstress_testing.paths import PROBE
from dbstress_testing.ports import free_port, free_ports_in_a_row
from dbstress_testing.processes import LiveProcess
from dbstress_testing.prometheus import DEPLOY, Scraper
from dbstress_testing.waiting import wait_until
from dbstress_testing.watch import STEP, WATCH, fields

# Per instance: 4 workers 100 ms apart, each writing every 2 s: 2 writes a
# second, the first 2 s after the start. FerretDB here takes about 10 such
# writes a second in all, so three instances do not queue.
WORKERS, PAUSE_MS, SLEEP_MS = 4, 100, 2000
OK = ("dbstress_writes_total", (("outcome", "succeeded"),))
STARTED = ("dbstress_workers_started", ())


@pytest.fixture
def three(tmp_path, ferretdb):
    """Three instances run by the entry script, with metrics ports in a
    row; yields (processes, endpoint URLs, their scrapers)."""
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built")
    tmpl = shipped_template()
    tmpl["mongo_db_cfg"].update(
        url=ferretdb.uri(), data_base="many", use_auth=False, server_selection_timeout=5000, max_pool_size=2
    )
    base = free_ports_in_a_row(3)
    tmpl["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{base}"}
    (tmp_path / "template.json").write_text(json.dumps(tmpl))
    (tmp_path / "password").write_text("unused\n")
    # What the entry script runs in place of dbstress: the smaller plan.
    runner = tmp_path / "dbstress"
    plan = map(str, (WORKERS, PAUSE_MS, SLEEP_MS, 300))
    runner.write_text(f"#!/bin/sh\nexec {shlex.join([str(PROBE), '--stress', *plan])}\n")
    os.chmod(runner, 0o755)
    procs, scrapers = [], []
    try:
        for k in range(3):
            d = tmp_path / f"pod{k}"
            d.mkdir()
            procs.append(
                LiveProcess(
                    [
                        "env",
                        f"JOB_COMPLETION_INDEX={k}",
                        *entry_argv(
                            tmp_path / "template.json",
                            tmp_path / "password",
                            d,
                            "--dbstress",
                            runner,
                            "--metrics-port-step",
                            1,
                        ),
                    ],
                    d,
                )
            )
        for k, p in enumerate(procs):
            p.wait_for(rf"\[Metrics\] listening on 127\.0\.0\.1:{base + k}, GET /metrics$", timeout=30)
        urls = [f"http://127.0.0.1:{base + k}/metrics" for k in range(3)]
        scrapers = [Scraper(u) for u in urls]
        yield procs, urls, scrapers
    finally:
        for s in scrapers:
            s.stop()
        for p in procs:
            p.kill()


def value_between(scraper, key, after, before):
    """Our own answers of one endpoint around a moment: the value in the
    last one that ended before `after` and in the first one that started
    after `before`."""
    lo = [s for t0, t1, s in scraper.seen if t1 < after]
    hi = [s for t0, t1, s in scraper.seen if t0 > before]
    return (lo[-1].get(key, 0.0) if lo else None), (hi[0].get(key, 0.0) if hi else None)


def report_rounds(path):
    """The report's CSV as [(whole row, {instance: row})], one per interval."""
    with open(path) as f:
        rows = list(csv.DictReader(f))
    out = []
    for r in rows:
        if r["instance"] == "all":
            out.append((r, {}))
        else:
            assert out and r["unix_time"] == out[-1][0]["unix_time"], r
            out[-1][1][r["instance"]] = r
    return out


def num(r, key):
    return float(r[key]) if r[key] != "" else None


def watch_kill_and_check(tmp_path, argv, procs, urls, scrapers, names, lag):
    """Runs the watcher (plain, every second, with a report) until the
    writes are seen, kills the third instance, watches it down, stops the
    watcher; then checks the report against the instances' own endpoints.
    `lag`: how much older than the round's time the figures may be (the
    scrape's timeout; and Prometheus's scrape interval through Prometheus)."""
    watcher = LiveProcess([str(WATCH), *argv, "--plain", "--interval", "1", "--report", str(tmp_path / "r")], tmp_path)
    try:
        watcher.wait_for(r" all instances=3 up=3 .* ok=([1-9]\d*) ", stream="stdout", count=8, timeout=40)
        procs[2].kill()
        killed_at = time.time()
        watcher.wait_for(r" all instances=3 up=2 down=1 ", stream="stdout", count=5, timeout=30)
        watcher.proc.send_signal(signal.SIGINT)
        assert watcher.proc.wait(timeout=60) == 0, watcher.stderr
        watcher.wait_for("report of")
    finally:
        watcher.kill()
    assert "Traceback" not in watcher.stderr, watcher.stderr

    rounds = report_rounds(tmp_path / "r.csv")
    assert len(rounds) >= 7
    checked = 0
    last_up = {}
    before = None  # the previous round's time and its instances up
    for whole, each in rounds:
        assert sorted(each) == sorted(names), each  # every instance in every interval
        t = float(whole["unix_time"])
        ups = [r for r in each.values() if r["state"] == "up"]
        for key in ("workers_started", "rss"):
            assert num(whole, key) == pytest.approx(sum(num(r, key) or 0.0 for r in ups), rel=1e-5), key
        # The whole's writes of the round are the instances' increases since
        # they were last read up, each counted once.
        if before is not None:
            dt = float(whole["t_s"]) - before
            for key, column in (("succeeded_per_s", "succeeded_total"), ("failed_rate", "failed_total")):
                gained = sum(
                    num(r, column) - num(last_up[n], column)
                    for n, r in each.items()
                    if r["state"] == "up" and n in last_up
                )
                assert num(whole, key) * dt == pytest.approx(gained, rel=1e-3, abs=1e-2), key
        before = float(whole["t_s"])
        # The writes so far of every instance, a down one's as last seen.
        for key in ("succeeded_total", "failed_total"):
            assert num(whole, key) == pytest.approx(sum(num(r, key) or 0.0 for r in each.values()), rel=1e-5), key
        last_up.update((n, r) for n, r in each.items() if r["state"] == "up")
        assert num(whole, "workers_target") == 3 * WORKERS  # a down instance keeps its share
        if t > killed_at + lag + 1:
            # The killed one is named down and leaves the sums of what it
            # does now, not of what it did.
            gone = each[names[2]]
            assert gone["state"] == "down" and gone["succeeded_per_s"] == "" and gone["rss"] == ""
            assert num(gone, "succeeded_total") == num(last_up[names[2]], "succeeded_total")
            assert whole["state"] == "2 up, 1 down" and num(whole, "workers_started") == 2 * WORKERS
        if t >= killed_at - 0.5:
            continue
        assert whole["state"] == "3 up, 0 down"
        # Each instance's totals and the whole's lie between the endpoints'
        # own values just before and just after the round's reading.
        for key, column in ((OK, "succeeded_total"), (STARTED, "workers_started")):
            los, his = zip(*(value_between(s, key, t - lag, t) for s in scrapers))
            if None in los or None in his:
                continue
            for name, lo, hi in zip(names, los, his):
                assert lo <= num(each[name], column) <= hi, (name, column, lo, each[name][column], hi)
            assert sum(los) <= num(whole, column) <= sum(his), (column, los, whole[column], his)
            checked += 1
    assert checked >= 4, checked
    # Each instance's 4 workers write together every 2 s: over 4 intervals of
    # 1 s, 6 writes a second of three, then 4 of two; a drop by a third.
    before = [
        num(w, "succeeded_per_s")
        for w, _ in rounds
        if float(w["unix_time"]) < killed_at - 0.5 and num(w, "workers_started") == 3 * WORKERS
    ][-4:]
    after = [num(w, "succeeded_per_s") for w, _ in rounds if w["state"] == "2 up, 1 down"][:4]
    assert len(before) == 4 and len(after) == 4, (before, after)
    assert 0.45 < sum(after) / sum(before) < 0.85, (before, after)
    assert num(rounds[-1][0], "succeeded_total") > 0
    totals = [num(w, "succeeded_total") for w, _ in rounds]
    assert totals == sorted(totals), totals  # writes that happened do not un-happen

    # The plain lines: one "all" and one per instance each interval, the
    # killed one named down.
    lines = watcher.stdout.splitlines()
    alls = [ln for ln in lines if " all " in ln]
    assert len([ln for ln in lines if " instance=" in ln]) == 3 * len(alls)
    assert any(f"down:{names[2]}" in ln for ln in alls)
    assert any(f"instance={names[2]} state=down" in ln for ln in lines)
    # The report: every instance on its plots and in its summary.
    page = (tmp_path / "r.html").read_text()
    # (its table of instances: the killed one down for some seconds, the
    # others up throughout)
    assert all(f"<tr><td>{n}</td><td>up throughout</td>" in page for n in names[:2]), page[:3000]
    assert re.search(rf"<tr><td>{re.escape(names[2])}</td><td>\d+ s \(longest \d+ s\)</td>", page), page[:3000]
    assert (tmp_path / "r.png").stat().st_size > 30_000
    return watcher


def test_three_instances_watched_directly(tmp_path, three):
    procs, urls, scrapers = three
    names = [u.split("/")[2] for u in urls]
    watcher = watch_kill_and_check(tmp_path, urls, procs, urls, scrapers, names, lag=1.2)
    assert f"{names[2]} is down: is not reachable (connection refused)" in watcher.stderr


def kubernetes_config(targets_file):
    """The Job's scrape configuration, with its pods read from a file in
    the shape Kubernetes discovery gives them (Debian's prometheus is built
    without the Kubernetes API client): its relabelling as shipped."""
    cfg = yaml.safe_load((DEPLOY / "kubernetes.yml").read_text())
    (job,) = cfg["scrape_configs"]
    assert job["job_name"] == "dbstress-kubernetes" and job["kubernetes_sd_configs"][0]["role"] == "pod"
    del job["kubernetes_sd_configs"]
    job["file_sd_configs"] = [{"files": [str(targets_file)], "refresh_interval": "1s"}]
    return cfg


def pod(name, port, scrape="true", phase="Running"):
    """A target as pod discovery makes it: the pod's address with its
    container port, and the pod's metadata."""
    return {
        "targets": ["127.0.0.1:1"],
        "labels": {
            "__meta_kubernetes_namespace": "load",
            "__meta_kubernetes_pod_name": name,
            "__meta_kubernetes_pod_phase": phase,
            "__meta_kubernetes_pod_container_port_number": "1",
            "__meta_kubernetes_pod_annotation_prometheus_io_scrape": scrape,
            "__meta_kubernetes_pod_annotation_prometheus_io_port": str(port),
            "__meta_kubernetes_pod_annotation_prometheus_io_path": "/metrics",
        },
    }


def test_three_instances_watched_through_prometheus(tmp_path, three, prometheus):
    procs, urls, scrapers = three
    ports = [int(u.split(":")[2].split("/")[0]) for u in urls]
    names = [f"dbstress-{k}-x{k}k" for k in range(3)]
    targets = tmp_path / "pods.json"
    # The Job's three pods, and two the configuration must leave out: one
    # without the scrape annotation, one of a Job that has ended.
    targets.write_text(
        json.dumps(
            [pod(n, p) for n, p in zip(names, ports)]
            + [pod("other-0", ports[0], scrape="false"), pod("dbstress-9-old", ports[1], phase="Succeeded")]
        )
    )
    prom = prometheus(config=kubernetes_config(targets))
    prom.wait("count(dbstress_workers_target)", lambda r: r and r[0]["value"][1] == "3")
    found = prom.query("up")
    assert sorted(r["metric"]["instance"] for r in found) == names
    assert all(r["metric"]["job"] == "dbstress-kubernetes" and r["metric"]["namespace"] == "load" for r in found)
    watcher = watch_kill_and_check(
        tmp_path, ["--prometheus", f"http://127.0.0.1:{prom.port}"], procs, urls, scrapers, names, lag=2.5
    )
    assert re.search(rf"{names[2]} is down: Prometheus cannot scrape it: .*connection refused", watcher.stderr)
    # The whole-run rules, summed without (instance): the killed pod's
    # target still counts, its workers no longer do.
    got = lambda q: float(prom.query(q)[0]["value"][1])
    prom.wait("job:dbstress_instances_up:sum", lambda r: r and r[0]["value"][1] == "2")
    assert got("job:dbstress_workers_target:sum") == 3 * WORKERS
    assert got("job:dbstress_workers_started:sum") == 2 * WORKERS
    assert got("job:dbstress_instances:count") == 3


def test_live_view_of_many_in_an_80_column_terminal(tmux, tmp_path):
    # 14 endpoints and one that never answers: more than 24 rows hold. One
    # fails a tenth of its writes, one is slow.
    fakes = []
    try:
        for k in range(14):
            step = dict(STEP, started=1, failed={}, durations={0.0025: 20})
            if k == 5:
                step.update(failed={"network": 2}, durations={0.0025: 22})
            if k == 9:
                step.update(durations={10: 20})
            fakes.append(FakeEndpoint(ramp_script(200, step, first=new_state(started=7990))).start())
        gone = f"127.0.0.1:{free_port()}"
        listed = tmp_path / "endpoints"
        listed.write_text("".join(f"{f.url} pod-{k:02d}\n" for k, f in enumerate(fakes)) + f"{gone} pod-gone\n")
        tmux.start_terminal(
            "w", f"{shlex.join([str(WATCH), '--endpoints', str(listed), '--interval', '0.5'])}; sleep 30"
        )
        wait_until(lambda: min(f.scrapes for f in fakes) >= 6, 20)
        time.sleep(0.3)
        screen = tmux("capture-pane", "-p", "-t", "w").stdout
    finally:
        for f in fakes:
            f.stop()
    (tmp_path / "screen.txt").write_text(screen)
    rows = screen.splitlines()
    assert all(len(r) <= 80 for r in rows), screen
    text = "\n".join(rows)
    assert re.search(r"15 instances: 14 up, 1 down, \d+ at full strength: pod-gone", text), screen
    assert re.search(r"writes\s+\d+\.\d ok/s\s+\d+\.\d failed/s", text), screen
    assert re.search(r"\d+/112000 ", text), screen  # the targets of those read: 14 of 8000
    table = [r for r in rows if re.match(r"│ (pod-|\+)", r)]
    # Worst first: the one down, the one failing, the slow one; then a line
    # for those that do not fit.
    assert [r.split()[1] for r in table[:3]] == ["pod-gone", "pod-05", "pod-09"], screen
    assert all(re.search(r" up .* 158\.7MB +│$", r) for r in table[1:-1]), screen  # no column cut off
    assert re.search(r"\+\d+ more, all up", table[-1]), screen
    shown = len(table) - 1
    assert int(re.search(r"\+(\d+) more", table[-1])[1]) == 15 - shown
    # The panel is whole, its status (wrapped or not) in it, and fits above
    # the line the cursor rests on.
    drawn = [r for r in rows if r.strip()]
    assert drawn[0].startswith("╭") and drawn[-1].startswith("╰") and len(drawn) <= 23, screen
    assert any(r.startswith("│ status ") for r in drawn), screen


def test_the_endpoints_file_is_read_again_when_it_changes(tmp_path):
    a, b = (FakeEndpoint(ramp_script(200, STEP)).start() for _ in range(2))
    listed = tmp_path / "endpoints"
    listed.write_text(f"# the Job's pods\n{a.url} pod-a\n")
    watcher = LiveProcess([str(WATCH), "--endpoints", str(listed), "--plain", "--interval", "0.3"], tmp_path)
    try:
        watcher.wait_for(r" all instances=1 up=1 ", stream="stdout", count=2)
        listed.write_text(f"{a.url} pod-a\n{b.url.split('//')[1]} pod-b\n")  # host:port alone
        watcher.wait_for(r" all instances=2 up=2 ", stream="stdout", count=2)
        listed.write_text(f"{b.url} pod-b\n")
        watcher.wait_for(r"pod-a is no longer listed", timeout=10)
        watcher.wait_for(r" all instances=1 up=1 .*\n.* instance=pod-b state=up", stream="stdout", count=1)
        listed.unlink()
        watcher.wait_for(rf"cannot read {listed}: No such file or directory; keeping its 1 endpoint")
        n = len(watcher.wait_for(r" all instances=1 up=1 ", stream="stdout"))
        watcher.wait_for(r" all instances=1 up=1 ", stream="stdout", count=n + 2)  # it goes on with b
    finally:
        watcher.kill()
        a.stop()
        b.stop()
    assert f"{listed} changed: 2 endpoints" in watcher.stderr and f"{listed} changed: 1 endpoint" in watcher.stderr
    lines = watcher.stdout.splitlines()
    both = [ln for ln in lines if " all instances=2 " in ln]
    assert both and fields(both[-1])["workers"].endswith("/16000")
    assert any("instance=pod-b state=up" in ln for ln in lines)
    assert "Traceback" not in watcher.stderr

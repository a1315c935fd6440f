"""dbstress-watch against a scripted metrics endpoint: the figures it prints,
the report it writes, how it copes with an endpoint that is not there or not
ours, Ctrl-C, and the live view as a terminal shows it (tmux)."""

import csv
import re
import shlex
import signal
import subprocess
import time

import pytest

from dbstress_testing.fake_metrics import FakeEndpoint, advance, new_state, ramp_script
from dbstress_testing.live_endpoint import start_with_metrics
from dbstress_testing.ports import free_port
from dbstress_testing.processes import LiveProcess
from dbstress_testing.waiting import wait_until
from dbstress_testing.watch import STEP, WATCH, fields, figure_lines, run_watch

from dbstress_watch.report import COLUMNS


@pytest.fixture
def endpoint():
    fakes = []

    def make(script):
        f = FakeEndpoint(script).start()
        fakes.append(f)
        return f

    yield make
    for f in fakes:
        f.stop()


def test_plain_lines_show_the_figures_of_each_interval(endpoint):
    fake = endpoint(ramp_script(40, STEP))
    run = run_watch(fake.url, "--interval", "0.5", "--duration", "3.2")
    assert run.returncode == 0, run.stderr
    lines = figure_lines(run.stdout)
    assert 4 <= len(lines) <= 7, run.stdout
    for n, line in enumerate(lines, start=1):
        f = fields(line)
        assert f["workers"] == f"{100 + 10 * n}/8000"
        assert (f["p50"], f["p99"], f["max"]) == ("2.75ms", "945ms", "1s")
        ok, bad = float(f["ok/s"]), float(f["failed/s"])
        assert 20 <= ok <= 60, line  # 20 a scrape every ~0.5 s
        assert bad / ok == pytest.approx(0.1, abs=0.01)
        assert float(line.split("failed_by_kind/s:network=")[1]) == pytest.approx(bad, abs=0.11)
        assert (f["waiting"], f["in_flight"], f["threads"], f["pool_threads"], f["rss"]) == (
            "3",
            "7",
            "9",
            "4",
            "158.7MB",
        )
        assert float(f["cpu"].rstrip("%")) == pytest.approx(100 * 0.1 / (20 / ok), rel=0.05)
    # 10 workers a scrape at 2 scrapes a second: (8000 - started) / 20 s
    f = fields(lines[-1])
    m = re.fullmatch(r"(\d+)m(\d\d)s", f["eta"])
    started = int(f["workers"].split("/")[0])
    assert int(m[1]) * 60 + int(m[2]) == pytest.approx((8000 - started) / 20, rel=0.3)
    assert "Traceback" not in run.stderr


def test_quiet_intervals_and_full_strength(endpoint):
    first = new_state(started=7999)
    script = [first, advance(first, started=1), advance(first, started=1, succeeded=5, durations={"+Inf": 5})]
    fake = endpoint(script)
    run = run_watch(fake.url, "--interval", "0.5", "--duration", "1.3")
    lines = figure_lines(run.stdout)
    assert len(lines) >= 2, run.stdout + run.stderr
    a, b = fields(lines[0]), fields(lines[1])
    assert (a["workers"], a["eta"], a["p50"], a["max"], a["failed/s"]) == ("8000/8000", "0m00s", "-", "-", "0.0")
    assert (b["p50"], b["p99"], b["max"]) == ("60s", "60s", ">60s")
    assert "failed_by_kind" not in lines[0]


def test_a_new_process_starts_the_figures_again(endpoint, tmp_path):
    first = new_state(started=500, start_time=1.7e9)
    old = [first, advance(first, **STEP), advance(advance(first, **STEP), **STEP)]
    # The new process has written 20 and failed 2 by its first scrape: its
    # counters started from zero, so that is its increase (as increase() counts).
    restarted = advance(new_state(started=3, start_time=1.7e9 + 60), **STEP)
    script = old + [restarted, advance(restarted, **STEP), advance(advance(restarted, **STEP), **STEP)]
    fake = endpoint(script)
    run = run_watch(fake.url, "--interval", "0.4", "--duration", "2.3", "--report", str(tmp_path / "r"))
    assert "a new dbstress process; its writes so far count from zero" in run.stderr
    assert [fields(ln)["workers"] for ln in figure_lines(run.stdout)][:5] == [
        "510/8000",
        "520/8000",
        "13/8000",
        "23/8000",
        "33/8000",
    ]
    assert all(
        float(fields(ln)["ok/s"]) > 0 and float(fields(ln)["failed/s"]) > 0 for ln in figure_lines(run.stdout)[:5]
    )
    # The ended process's 40 writes stay in the total beside the new one's.
    with open(tmp_path / "r.csv") as f:
        rows = list(csv.DictReader(f))
    totals = [float(row["succeeded_total"]) for row in rows]
    assert totals[:5] == [20, 40, 60, 80, 100] and totals == sorted(totals), totals
    assert [float(row["failed_total"]) for row in rows][:5] == [2, 4, 6, 8, 10]


@pytest.mark.parametrize(
    "form", ["127.0.0.1:{port}", "127.0.0.1:{port}/", "http://127.0.0.1:{port}", "localhost:{port}/metrics"]
)
def test_a_lone_host_port_is_read_as_with_several(endpoint, form):
    fake = endpoint(ramp_script(40, STEP))
    given = form.format(port=fake.port)
    run = run_watch(given, "--plain", "--interval", "0.5", "--duration", "2", timeout=30)
    assert run.returncode == 0, run.stderr
    assert "not an http URL" not in run.stderr and len(figure_lines(run.stdout)) >= 2, run.stdout + run.stderr
    assert f"reading http://{given.split('://')[-1].split('/')[0]}/metrics" in run.stderr


def test_report_has_the_plots_and_the_samples(endpoint, tmp_path):
    fake = endpoint(ramp_script(40, STEP))
    run = run_watch(fake.url, "--interval", "0.5", "--duration", "2.7", "--report", str(tmp_path / "run1.html"))
    assert run.returncode == 0, run.stderr
    lines = figure_lines(run.stdout)
    png, html, csv_path = (tmp_path / f"run1.{e}" for e in ("png", "html", "csv"))
    assert f"report of {len(lines)} intervals: {png}, {html}, {csv_path}" in run.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert 20_000 < png.stat().st_size < 400_000
    page = html.read_text()
    assert page.count('src="data:image/png;base64,') == 1 and "run1.csv" in page
    with open(csv_path) as f:
        rows = list(csv.reader(f))
    assert rows[0] == [
        "t_s",
        "time",
        "workers_started",
        "workers_target",
        "succeeded_per_s",
        "failed_rate",
        "succeeded_total",
        "failed_total",
        "writes",
        "p50",
        "p99",
        "max",
        "call_p99",
        "waiting",
        "in_flight",
        "pool_threads",
        "threads",
        "rss",
        "cpu_percent",
        "failed_server_selection_rate",
        "failed_network_rate",
        "failed_command_rate",
        "failed_write_rate",
        "failed_refused_rate",
        "bunching",
    ]
    body = [dict(zip(rows[0], r)) for r in rows[1:]]
    assert len(body) == len(lines)
    for n, r in enumerate(body, start=1):
        assert float(r["workers_started"]) == 100 + 10 * n
        assert (float(r["p50"]), float(r["p99"]), float(r["max"])) == (0.00275, 0.945, 1.0)
        assert float(r["succeeded_total"]) == 20 * n and float(r["failed_total"]) == 2 * n
        assert float(r["writes"]) == 22
        assert float(r["failed_network_rate"]) == pytest.approx(float(r["failed_rate"]))
        assert float(r["failed_command_rate"]) == 0
    ts = [float(r["t_s"]) for r in body]
    assert ts[0] == pytest.approx(0.5, abs=0.2)
    assert all(0.3 < b - a < 0.8 for a, b in zip(ts, ts[1:])), ts


@pytest.mark.parametrize(
    "mode,message",
    [
        ("html", "answered text/html, not Prometheus text"),
        ("404", "answered HTTP 404"),
        ("other", "serves no dbstress metrics (no dbstress_workers_started"),
        ("hangup", "broke off the answer"),
        ("silent", "did not answer within 1 s"),
    ],
)
def test_an_endpoint_that_is_not_ours_is_named_and_tried_again(endpoint, mode, message):
    fake = endpoint(ramp_script(40, STEP))
    fake.mode = mode
    proc = subprocess.Popen(
        [str(WATCH), fake.url, "--interval", "0.3", "--duration", "6"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Misbehaving for three tries, however long the tool took to start.
    wait_until(lambda: fake.requests >= 3, 20, every=0.05)
    fake.mode = "metrics"
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0
    assert f"{fake.url} {message}" in err and "trying again every 0.3 s" in err
    assert err.count(message) == 1, err  # told once, not at every try
    assert f"{fake.url} answers again" in err
    assert len(figure_lines(out)) >= 3, out


def test_unreachable_then_vanishing_endpoint(tmp_path):
    port = free_port()
    url = f"http://127.0.0.1:{port}/metrics"
    refused = "is not reachable (connection refused): is dbstress running with metrics_cfg in its db.json?"
    proc = LiveProcess([str(WATCH), url, "--interval", "0.3", "--report", str(tmp_path / "r")], tmp_path)
    fake = FakeEndpoint(ramp_script(200, STEP))
    try:
        proc.wait_for(re.escape(f"dbstress-watch: {url} {refused}; trying again every 0.3 s"))
        fake.start(port)
        proc.wait_for("workers=", stream="stdout", count=3)
        proc.wait_for(re.escape(f"{url} answers again"))
        fake.stop()
        seen = fake.scrapes
        proc.wait_for(re.escape(f"dbstress-watch: lost the endpoint: {url} {refused}"))
        fake.start(port)
        proc.wait_for(re.escape(f"{url} answers again"), count=2)
        proc.wait_for("workers=", stream="stdout", count=len(figure_lines(proc.stdout)) + 2)
        proc.proc.send_signal(signal.SIGINT)
        assert proc.proc.wait(timeout=30) == 0
        proc.wait_for("report of")
    finally:
        proc.kill()
        fake.stop()
    assert fake.scrapes >= seen + 2  # it came back to the endpoint
    with open(tmp_path / "r.csv") as f:
        assert len(list(csv.reader(f))) == len(figure_lines(proc.stdout)) + 1
    assert "Traceback" not in proc.stderr


def test_sigint_ends_it_cleanly_with_a_report(endpoint, tmp_path):
    fake = endpoint(ramp_script(200, STEP))
    proc = subprocess.Popen(
        [str(WATCH), fake.url, "--interval", "0.3", "--report", str(tmp_path / "a.png")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # A scrape is counted when its request arrives; the sixth arriving means
    # the fifth answer was read and its interval (the fourth) printed.
    wait_until(lambda: fake.scrapes >= 6, 20)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err
    with open(tmp_path / "a.csv") as f:
        rows = list(csv.reader(f))
    assert len(rows) - 1 == len(figure_lines(out)) >= 4
    assert (tmp_path / "a.png").stat().st_size > 0 and (tmp_path / "a.html").stat().st_size > 0


def test_sigint_with_no_endpoint_still_writes_an_empty_report(tmp_path):
    url = f"http://127.0.0.1:{free_port()}/metrics"
    proc = subprocess.Popen(
        [str(WATCH), url, "--interval", "0.5", "--report", str(tmp_path / "e")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    time.sleep(1.5)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    # Nothing was watched: not a run that held.
    assert proc.returncode == 2, err
    assert "not judged: the endpoint never answered" in out, out
    assert "report of 0 intervals" in err
    assert (tmp_path / "e.csv").read_text().strip() == ",".join(COLUMNS)
    assert (tmp_path / "e.png").read_bytes()[:4] == b"\x89PNG"


def test_live_view_in_an_80_column_terminal(endpoint, tmux, tmp_path):
    fake = endpoint(ramp_script(200, STEP, first=new_state(started=4000)))
    done = tmp_path / "rc"
    cmd = (
        f"{shlex.join([str(WATCH), fake.url, '--interval', '0.5', '--report', str(tmp_path / 'live')])}; "
        f"echo $? > {shlex.quote(str(done))}; sleep 30"
    )
    tmux.start_terminal("w", cmd)
    # A scrape is counted when its request arrives; the sixth arriving means
    # the fifth answer was read and its interval (the fourth) printed.
    wait_until(lambda: fake.scrapes >= 6, 20)
    time.sleep(0.3)
    screen = tmux("capture-pane", "-p", "-t", "w").stdout
    colours = tmux("capture-pane", "-p", "-e", "-t", "w").stdout
    (tmp_path / "screen.txt").write_text(screen)
    rows = [r for r in screen.splitlines() if r.strip()]
    assert all(len(r) <= 80 for r in rows), screen
    text = "\n".join(rows)
    started = re.search(r"(\d+)/8000", text)
    assert started and int(started[1]) >= 4030, screen
    (tmp_path / "colours.txt").write_text(colours)
    # the bar: 36 cells, the done part green, the rest grey
    bar = re.search(r"ramp\s*\x1b\[0m\x1b\[32m(?:\x1b\[49m)?(━+)\x1b\[38;5;237m([╺━]+)\x1b", colours)
    assert bar, colours
    assert len(bar[1]) == round(36 * int(started[1]) / 8000) and len(bar[1]) + len(bar[2]) == 36
    assert re.search(r"full in \d+m\d\ds", text), screen
    assert re.search(r"writes\s+\d+\.\d ok/s\s+\d+\.\d failed/s", text), screen
    assert re.search(r"duration\s+p50\s+2\.75ms\s+p99\s+945ms\s+max\s+1s", text), screen
    assert re.search(r"failures\s+network \d+\.\d/s", text), screen
    assert "3 waiting for a connection, 7 in flight" in text, screen
    assert "threads 9 (pool 4)   memory 158.7MB" in text, screen
    # the failed rate stands out: white on red
    failed = re.search(r"(\x1b\[[0-9;]*m)[0-9.]+ failed/s", colours)
    assert failed and "41" in failed[1], colours
    tmux("send-keys", "-t", "w", "C-c")
    wait_until(done.exists, 20)
    assert done.read_text().strip() == "0"
    assert (tmp_path / "live.png").exists() and (tmp_path / "live.csv").exists()
    # Ctrl-C leaves the panel once, whole (the summary after it scrolls it
    # into the history), and no ^C.
    after = tmux("capture-pane", "-p", "-S", "-", "-t", "w").stdout
    assert [r[:1] for r in after.splitlines() if r[:1] in ("╭", "╰")] == ["╭", "╰"], after
    assert "^C" not in after, after


def test_it_stops_when_the_watched_process_ends(endpoint, tmp_path):
    """The watched process ends once three intervals are printed (however
    long the start took): the tool stops by itself, with its report."""
    fake = endpoint(ramp_script(200, STEP))
    target = subprocess.Popen(["sleep", "120"])
    tool = subprocess.Popen(
        [str(WATCH), fake.url, "--interval", "0.3", "--pid", str(target.pid), "--report", str(tmp_path / "p")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    try:
        printed = []
        deadline = time.monotonic() + 30
        while len(printed) < 3 and time.monotonic() < deadline:
            line = tool.stdout.readline()
            if not line:
                break
            printed += figure_lines(line)
        assert len(printed) >= 3, printed
        target.kill()
        target.wait()
        out, err = tool.communicate(timeout=30)
    finally:
        target.kill()
        target.wait()
        if tool.poll() is None:
            tool.kill()
            tool.communicate()
    assert tool.returncode == 0, err
    assert f"dbstress-watch: process {target.pid} has ended" in err
    assert (tmp_path / "p.png").exists()


def test_live_view_names_an_endpoint_that_does_not_answer(tmux):
    url = f"http://127.0.0.1:{free_port()}/metrics"
    tmux.start_terminal("w", f"{shlex.join([str(WATCH), url, '--interval', '0.5'])}; sleep 30")
    screen = ""

    def told():
        nonlocal screen
        screen = tmux("capture-pane", "-p", "-t", "w").stdout
        return "tries)" in screen

    wait_until(told, 20, every=0.2)
    rows = [r for r in screen.splitlines() if r.strip()]
    assert all(len(r) <= 80 for r in rows), screen
    # the whole message, wrapped inside the panel
    words = " ".join(r.strip("│ ") for r in rows[1:-1])
    assert re.search(
        re.escape(
            f"status {url} is not reachable (connection refused): is dbstress running "
            "with metrics_cfg in its db.json?; trying again every 0.5 s (failing for "
        )
        + r"\d+ s, \d+ tries\)",
        re.sub(r"\s+", " ", words),
    ), screen


def test_report_of_a_running_dbstress(dbstress, ferretdb, tmp_path):
    """80 s of a real run: the ramp from the start, and the first writes
    once the first workers' 60 s are over."""
    proc, port = start_with_metrics(dbstress, ferretdb.uri(), max_pool_size=20)
    run = run_watch(
        f"http://127.0.0.1:{port}/metrics", "--duration", "80", "--report", str(tmp_path / "real"), timeout=150
    )
    assert run.returncode == 0, run.stderr
    assert proc.alive()
    with open(tmp_path / "real.csv") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) >= 35
    started = [float(r["workers_started"]) for r in rows]
    assert started == sorted(started) and 500 <= started[-1] <= 820
    early = [r for r in rows if float(r["t_s"]) < 50]
    assert early and all(float(r["succeeded_total"]) == 0 and r["p50"] == "" for r in early)
    last = rows[-1]
    assert float(last["succeeded_total"]) >= 50 and float(last["failed_total"]) == 0
    assert all(r["p50"] and r["p99"] and r["max"] for r in rows if float(r["writes"]) > 0)
    with ferretdb.client() as c:
        assert c["stress"]["stress_table_test"].count_documents({}) >= float(last["succeeded_total"])
    assert (tmp_path / "real.png").stat().st_size > 20_000


def test_a_ramp_that_stops_is_shown_stalled(endpoint):
    # 10 workers a scrape for 4 scrapes, then none: stalled from 10 s after
    script = ramp_script(4, dict(started=10))
    fake = endpoint(script)
    run = run_watch(fake.url, "--interval", "1", "--duration", "16.5", timeout=60)
    etas = [fields(ln)["eta"] for ln in figure_lines(run.stdout)]
    assert len(etas) >= 12, run.stdout
    assert all(re.fullmatch(r"\d+m\d\ds", e) for e in etas[:4]), etas
    assert etas[-1] == "stalled", etas

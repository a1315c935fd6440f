"""dbstress-watch's verdict on real dbstress instances (the library's
smaller plan: 4 workers writing every second, through the write probe):
a run that holds (exit 0), a run against a scripted server that slows down
and fails writes (exit 1, the crossed thresholds named with their values),
an endpoint that never answers (exit 2); the JUnit file read by a JUnit XML
parser (junitparser), the summary JSON, and `compare` of a run against a
slowed server with one against a quick one. And the report's page as
headless Chromium renders it: its key texts, and a screenshot that is not
blank."""

import html
import json
import os
import re
import shutil
import socket
import subprocess
import threading

import pytest
from junitparser import Error, Failure, JUnitXml

from dbstress_testing.configs import mongo_config
from dbstress_testing.live_endpoint import serves_metrics
from dbstress_testing.paths import PROBE
from dbstress_testing.ports import free_port
from dbstress_testing.processes import LiveProcess
from dbstress_testing.watch import WATCH, run_watch

WORKERS, PAUSE_MS, SLEEP_MS = 4, 50, 1000


def watch(*args, timeout=90):
    return run_watch("--plain", "--interval", "1", *args, timeout=timeout)


@pytest.fixture
def small_run(dbstress):
    """Starts the smaller plan against a server URL with its metrics
    endpoint on; returns the endpoint's URL."""
    started = []

    def start(url, seconds=60):
        if not PROBE.exists():
            pytest.fail(f"{PROBE} is not built")
        port = free_port()
        cfg = json.loads(mongo_config(url, connect_timeout=5000, server_selection_timeout=5000, max_pool_size=4))
        cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{port}"}
        dbstress.write_config(json.dumps(cfg))
        proc = LiveProcess(
            [str(PROBE), "--stress", str(WORKERS), str(PAUSE_MS), str(SLEEP_MS), str(seconds)], dbstress.workdir
        )
        started.append(proc)
        if not serves_metrics(port, proc, timeout=20):
            pytest.fail(f"the probe serves no /metrics on 127.0.0.1:{port}:\n{proc.stderr[-2000:]}")
        return f"http://127.0.0.1:{port}/metrics"

    yield start
    for p in started:
        p.kill()


def scripted(server, delay=0.0, fail_every=0):
    """Answers the scripted server's updates: each after `delay` seconds,
    every `fail_every`-th with a command error."""
    count = [0]

    def respond(req):
        if req.command_name != "update":
            return False  # the handshake and the rest: the fixture's own answers
        count[0] += 1
        refuse = fail_every and count[0] % fail_every == 0

        def reply():
            try:
                if refuse:
                    req.command_err(code=13, codeName="Unauthorized", errmsg="not authorized")
                else:
                    req.ok(n=1)
            except OSError:
                pass  # a late answer to a client that has gone

        if delay:
            t = threading.Timer(delay, reply)
            t.daemon = True
            t.start()
        else:
            reply()
        return True

    return server.autoresponds(respond)


def junit_cases(path):
    """{test case name: (outcome, message)} of a JUnit XML file."""
    out = {}
    for suite in JUnitXml.fromfile(str(path)):
        for case in suite:
            results = [r for r in case.result if isinstance(r, (Failure, Error))]
            outcome = "passed" if not results else type(results[0]).__name__.lower()
            out[case.name] = (outcome, results[0].message if results else None)
    return out


def test_a_run_that_holds(small_run, ferretdb, tmp_path):
    url = small_run(ferretdb.uri())
    run = watch(
        url,
        "--duration",
        "10",
        "--write-every",
        "1",
        "--threshold",
        "p99<5s",
        "--threshold",
        "failed<1",
        "--threshold",
        "full:failed_ratio<0.001",
        "--threshold",
        "full:pace>=0.5",
        "--threshold",
        "rss<2GB",
        "--junit",
        str(tmp_path / "j.xml"),
        "--summary-json",
        str(tmp_path / "s.json"),
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "verdict: PASSED: 5 of 5 thresholds held, exit status 0" in run.stdout
    cases = junit_cases(tmp_path / "j.xml")
    assert cases == {
        t: ("passed", None) for t in ("p99<5s", "failed<1", "full:failed_ratio<0.001", "full:pace>=0.5", "rss<2GB")
    }
    doc = json.loads((tmp_path / "s.json").read_text())
    assert (doc["schema"], doc["version"], doc["verdict"], doc["exit_status"]) == (
        "dbstress-watch-summary",
        2,
        "passed",
        0,
    )
    full = doc["phases"]["full"]
    assert full["workers_started"] == WORKERS and full["writes"] >= 3 * WORKERS and full["failed"] == 0
    # A pool as large as the workers: no write waits for a connection, and
    # the slot wait is below the first bound, not a figure made up in it.
    assert full["wait_p99"] == "<0.0005" and re.search(
        r"\n  slot wait p99 +<0\.5ms +<0\.5ms +<0\.5ms\n", run.stdout
    ), run.stdout
    assert full["writes"] == pytest.approx(full["writes_per_s"] * full["seconds"], rel=0.05)


def watch_slow_run(small_run, mockup, seconds, *args):
    """Watches for `seconds` a small run whose writes are each answered
    after 150 ms, every fifth refused by the server, with the threshold
    full:p99<100ms (which it crosses) and `args`."""
    scripted(mockup, delay=0.15, fail_every=5)
    url = small_run(mockup.uri)
    # --write-every as the plan writes: the figures settle (a period) at once.
    return watch(url, "--duration", seconds, "--write-every", "1", "--threshold", "full:p99<100ms", *args)


def test_a_run_whose_thresholds_are_crossed(small_run, mockup, tmp_path):
    run = watch_slow_run(
        small_run,
        mockup,
        "10",
        "--threshold",
        "failed_ratio<0.001",
        "--threshold",
        "failed_network<1",
        "--threshold",
        "full:failed_command_ratio<0.5",
        "--junit",
        str(tmp_path / "j.xml"),
    )
    assert run.returncode == 1, run.stdout + run.stderr
    out = run.stdout
    assert "verdict: FAILED: 2 of 4 thresholds crossed, exit status 1" in out, out
    p99 = re.search(r"FAIL  full:p99<100ms +p99 (\d+)ms at full strength; first crossed at [\d.]+ s \(", out)
    assert p99 and 150 <= int(p99[1]) < 1000, out
    share = re.search(r"FAIL  failed_ratio<0.001 +failed_ratio ([\d.]+) % over the whole run", out)
    assert share and 10 <= float(share[1]) <= 30, out  # a fifth
    assert re.search(r"PASS  failed_network<1 +failed_network 0 over the whole run", out), out
    failed_row = next(ln for ln in out.splitlines() if ln.strip().startswith("failed by kind"))
    assert "command" in failed_row and "network" not in failed_row
    cases = junit_cases(tmp_path / "j.xml")
    assert [
        cases[t][0]
        for t in ("full:p99<100ms", "failed_ratio<0.001", "failed_network<1", "full:failed_command_ratio<0.5")
    ] == ["failure", "failure", "passed", "passed"]
    assert cases["full:p99<100ms"][1].startswith(f"p99 {p99[1]}ms at full strength")


class Silent:
    """A port that takes connections and never answers on them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/metrics"


@pytest.mark.parametrize(
    "args,within,reason",
    [
        (["--duration", "4"], 30, r"the endpoint never answered"),
        # It ends once the grace is over, not at the duration.
        (
            ["--duration", "120", "--grace", "2", "--abort-on-fail"],
            40,
            r"the endpoint never answered for \d s, longer than the grace of 2 s",
        ),
    ],
)
def test_an_endpoint_that_never_answers(tmp_path, args, within, reason):
    silent = Silent()
    try:
        run = watch(silent.url, *args, "--threshold", "p99<1s", "--junit", str(tmp_path / "j.xml"))
    finally:
        silent.sock.close()
    assert run.returncode == 2, run.stdout + run.stderr
    assert run.elapsed < within
    assert "verdict: NOT JUDGED: the run could not be judged, exit status 2" in run.stdout
    assert re.search(f"not judged: {reason}\n", run.stdout), run.stdout
    cases = junit_cases(tmp_path / "j.xml")
    assert cases["p99<1s"][0] == "error" and cases["the run can be judged"][0] == "error"
    assert re.search(reason, cases["the run can be judged"][1])


def test_compare_flags_the_run_against_a_slowed_server(small_run, mockup, tmp_path):
    responder = scripted(mockup)
    quick = watch(small_run(mockup.uri, seconds=12), "--duration", "8", "--summary-json", str(tmp_path / "a.json"))
    responder.cancel()
    scripted(mockup, delay=0.2)
    slow = watch(small_run(mockup.uri, seconds=12), "--duration", "8", "--summary-json", str(tmp_path / "b.json"))
    assert quick.returncode == 0 and slow.returncode == 0, quick.stderr + slow.stderr
    a, b = (str(tmp_path / f) for f in ("a.json", "b.json"))
    worse = subprocess.run([str(WATCH), "compare", a, b], capture_output=True, text=True, timeout=30)
    assert worse.returncode == 1, worse.stdout + worse.stderr
    assert worse.stdout.startswith("compared at full strength:")
    p99 = next(ln for ln in worse.stdout.splitlines() if ln.split()[:1] == ["p99"])
    assert p99.endswith("WORSE") and "worse beyond the tolerance: " in worse.stdout, worse.stdout
    better = subprocess.run(
        [str(WATCH), "compare", b, a, "--tolerance", "p99=5%"], capture_output=True, text=True, timeout=30
    )
    p99 = next(ln for ln in better.stdout.splitlines() if ln.split()[:1] == ["p99"])
    assert p99.endswith(" ok"), better.stdout
    broken = subprocess.run([str(WATCH), "compare", a, str(tmp_path)], capture_output=True, text=True, timeout=30)
    assert broken.returncode == 2 and "is not a regular file" in broken.stderr


def chromium(*args, tmp_path):
    """Headless Chromium with a profile of its own, nothing fetched."""
    exe = shutil.which("chromium")
    if exe is None:
        pytest.fail("chromium is missing: run scripts/setup.sh")
    profile = tmp_path / f"profile-{len(list(tmp_path.glob('profile-*')))}"
    profile.mkdir()
    argv = [
        exe,
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
        *args,
    ]
    if os.geteuid() == 0:
        argv.insert(2, "--no-sandbox")
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def test_the_report_page_as_chromium_shows_it(small_run, mockup, tmp_path):
    from PIL import Image

    run = watch_slow_run(
        small_run,
        mockup,
        "8",
        "--threshold",
        "failed_network<1",
        "--report",
        str(tmp_path / "r"),
    )
    assert run.returncode == 1, run.stdout + run.stderr
    page = tmp_path / "r.html"
    text = page.read_text()
    # Nothing to fetch: no URL but the watched endpoint's, named as text.
    assert not re.search(r"(src|href)=\"(?!data:)", text) and "<link" not in text and "@import" not in text
    assert text.count('src="data:image/png;base64,') == 1
    dom = chromium("--dump-dom", page.as_uri(), tmp_path=tmp_path)
    assert dom.returncode == 0, dom.stderr[-2000:]
    body = re.sub(r"<(style|title)>.*?</\1>", " ", dom.stdout, flags=re.S)
    rendered = html.unescape(re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", body)))
    assert "FAILED: 1 of 2 thresholds crossed, exit status 1" in rendered
    assert re.search(r"FAIL full:p99<100ms p99 \d+ms at full strength", rendered), rendered[:2000]
    assert re.search(r"PASS failed_network<1 failed_network 0 over the whole run", rendered), rendered[:2000]
    assert re.search(r"failed by kind command \d+", rendered) and "full strength" in rendered
    # The verdict comes before the summary, the summary before the plots.
    assert rendered.index("Thresholds") < rendered.index("Summary") < rendered.index("Plots")
    shot = tmp_path / "shot.png"
    got = chromium(f"--screenshot={shot}", "--window-size=1100,1500", page.as_uri(), tmp_path=tmp_path)
    assert got.returncode == 0 and shot.exists(), got.stderr[-2000:]
    with Image.open(shot) as im:
        rgb = im.convert("RGB")
        assert rgb.size == (1100, 1500)
        colours = rgb.getcolors(maxcolors=1 << 20)
        assert colours is not None and len(colours) > 50  # text, tables and plots, not a blank page
        # The verdict's red banner near the top.
        top = rgb.crop((0, 0, 1100, 250)).getcolors(maxcolors=1 << 20)
        assert any(c[0] > 5000 and c[1][0] > 180 and c[1][1] < 80 and c[1][2] < 80 for c in top), top[:5]
    shutil.copy(shot, tmp_path.parent / "report-screenshot.png")

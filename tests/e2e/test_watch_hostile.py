"""dbstress-watch against hostile endpoints: a small HTTP server of this
test's own serves each hostile shape (an answer that trickles in a byte at
a time, odd values: NaN, infinite, negative, a histogram bound that is not
a number; series served twice or with a label of no dbstress series, a
histogram that cannot be true). The watch keeps to its --duration, names the endpoint's fault,
keeps watching and writes its report; with several endpoints the bad ones
are down and the good one is watched throughout."""

import csv
import re
import socketserver
import threading

import pytest

from dbstress_testing.fake_metrics import FakeEndpoint, exposition, ramp_script
from dbstress_testing.watch import STEP, figure_lines, run_watch

GOOD = exposition(ramp_script(1, STEP)[-1])


def _values(text, fn):
    """The exposition with each sample line's value replaced by fn(name, value)."""
    out = []
    for line in text.splitlines():
        m = re.fullmatch(r"([a-z_]+(?:\{[^}]*\})?) (\S+)", line)
        out.append(f"{m[1]} {fn(m[1], m[2])}" if m and not line.startswith("#") else line)
    return "\n".join(out) + "\n"


BODIES = {
    "nan_target": GOOD.replace("dbstress_workers_target 8000.0", "dbstress_workers_target NaN"),
    "inf_target": GOOD.replace("dbstress_workers_target 8000.0", "dbstress_workers_target +Inf"),
    "bad_bound": GOOD.replace(
        'dbstress_write_duration_seconds_bucket{le="0.001"}', 'dbstress_write_duration_seconds_bucket{le="abc"}'
    ),
    "all_nan": _values(GOOD, lambda name, v: "NaN"),
    "negative": _values(GOOD, lambda name, v: "-5.0" if name.startswith("dbstress_writes_total") else v),
    # the families served a second time, all 0: the last copy would win
    "served_twice": GOOD + _values(GOOD, lambda name, v: "0.0"),
    # the failures under a label of no dbstress series: read as absent, 0
    "extra_label": GOOD.replace(
        'dbstress_writes_total{outcome="failed"}', 'dbstress_writes_total{outcome="failed",shard="a"}'
    ),
    # the slowest writes left out of the buckets below +Inf
    "not_cumulative": GOOD.replace(
        'dbstress_write_duration_seconds_bucket{le="60.0"} 22.0',
        'dbstress_write_duration_seconds_bucket{le="60.0"} 20.0',
    ),
    # the 2 slow writes left out of the buckets, counted in _count
    "inf_below_count": _values(
        GOOD,
        lambda name, v: "20.0"
        if name.startswith("dbstress_write_duration_seconds_bucket") and float(name.split('"')[1]) >= 1
        else v,
    ),
    # the histogram counts 22 writes of the 2002 the counters count
    "count_not_writes": _values(
        GOOD, lambda name, v: "2000.0" if name == 'dbstress_writes_total{outcome="succeeded"}' else v
    ),
}
assert all(b != GOOD for b in BODIES.values())


class Hostile(socketserver.ThreadingTCPServer):
    """Serves one shape on 127.0.0.1: a body of BODIES, or "trickle_body"
    (the headers at once, then the body a byte every 0.25 s) or
    "trickle_head" (the whole answer a byte every 0.25 s)."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, shape):
        self.shape = shape
        self.stop = threading.Event()
        super().__init__(("127.0.0.1", 0), _Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/metrics"

    def close(self):
        self.stop.set()
        self.shutdown()
        self.server_close()


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s, server = self.request, self.server
        s.settimeout(5)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return
            got += chunk
        body = (GOOD if server.shape.startswith("trickle") else BODIES[server.shape]).encode()
        head = (
            f"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
        ).encode()
        try:
            if not server.shape.startswith("trickle"):
                s.sendall(head + body)
                return
            if server.shape == "trickle_body":
                s.sendall(head)
            for b in head + body if server.shape == "trickle_head" else body:
                if server.stop.wait(0.25):
                    return
                s.sendall(bytes([b]))
        except OSError:
            pass  # the watch gave up on it


SHAPES = {
    "trickle_body": "did not answer in full within 1 s (its answer still coming)",
    "trickle_head": "did not answer",
    "nan_target": "serves a value that cannot be: dbstress_workers_target is NaN",
    "inf_target": "serves a value that cannot be: dbstress_workers_target is inf",
    "bad_bound": "serves a histogram bound that is not a number: dbstress_write_duration_seconds_bucket{le='abc'}",
    "all_nan": "serves a value that cannot be: ",
    "negative": "serves a value that cannot be: dbstress_writes_total is -5",
    "served_twice": "serves dbstress_workers_started twice: which copy is meant cannot be told",
    "extra_label": 'serves dbstress_writes_total{outcome="failed",shard="a"}: a label (shard) of no dbstress series',
    "not_cumulative": "serves dbstress_write_duration_seconds whose buckets are not cumulative: le=60 holds 20, "
    "fewer than the 22 of le=30",
    "inf_below_count": "serves dbstress_write_duration_seconds whose +Inf bucket (20) is not its _count (22)",
    "count_not_writes": "serves dbstress_write_duration_seconds counting 22 writes where dbstress_writes_total "
    "counts 2002",
}


@pytest.fixture
def hostile():
    made = []

    def make(shape):
        made.append(Hostile(shape))
        return made[-1]

    yield make
    for h in made:
        h.close()


DURATION = 3.0


@pytest.mark.parametrize("shape", SHAPES)
def test_one_hostile_endpoint_is_named_and_the_watch_keeps_its_duration(hostile, tmp_path, shape):
    server = hostile(shape)
    run = run_watch(
        server.url,
        "--plain",
        "--interval",
        "1",
        "--duration",
        str(DURATION),
        "--report",
        str(tmp_path / "r"),
    )
    # No answer it could read: the run could not be judged.
    assert run.returncode == 2, run.stderr
    assert "Traceback" not in run.stderr and f"{server.url} {SHAPES[shape]}" in run.stderr, run.stderr
    assert "a new dbstress process" not in run.stderr
    assert figure_lines(run.stdout) == []  # no odd value shown as a figure
    # The watch's own account: its duration, give or take the last scrape's
    # cut-off (the whole run's time also holds Python's start on a busy machine).
    watched = re.search(r"watched (\S+) \(its duration\)", run.stdout)
    assert watched and float(watched[1].rstrip("s")) <= DURATION + 1.5, run.stdout
    assert run.elapsed < DURATION + 20, run.elapsed
    assert (tmp_path / "r.html").exists() and (tmp_path / "r.csv").exists()


def test_with_several_endpoints_the_bad_ones_are_down_and_the_good_one_watched(hostile, tmp_path):
    servers = {shape: hostile(shape) for shape in SHAPES}
    good = FakeEndpoint(ramp_script(200, STEP)).start()
    try:
        run = run_watch(
            good.url,
            *(s.url for s in servers.values()),
            "--plain",
            "--interval",
            "1",
            "--duration",
            "4",
            "--report",
            str(tmp_path / "r"),
        )
    finally:
        good.stop()
    assert run.returncode == 0 and "Traceback" not in run.stderr, run.stderr
    name = lambda url: url.split("/")[2]  # noqa: E731
    for shape, server in servers.items():
        assert f"{name(server.url)} is down: {SHAPES[shape]}" in run.stderr, (shape, run.stderr)
    wholes = [ln for ln in run.stdout.splitlines() if f" all instances={len(SHAPES) + 1} " in ln]
    assert len(wholes) >= 2 and all(f" up=1 down={len(SHAPES)} " in ln for ln in wholes), run.stdout
    assert all(float(re.search(r" ok/s=(\S+)", ln)[1]) > 0 for ln in wholes), run.stdout
    with open(tmp_path / "r.csv") as f:
        rows = [r for r in csv.DictReader(f) if r["instance"] == name(good.url)]
    assert len(rows) == len(wholes) and all(r["state"] == "up" and float(r["succeeded_per_s"]) > 0 for r in rows)

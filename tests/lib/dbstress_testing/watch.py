"""dbstress-watch as the tests run it: the command and a run of it to its
end, the fields of its plain lines, and one interval's step of the scripted endpoint (fake_metrics) with
figures known in advance."""

import subprocess
import time

from dbstress_testing.paths import ROOT

WATCH = ROOT / "tools" / "dbstress-watch"


def run_watch(*args, timeout=60):
    """Runs dbstress-watch with `args` (no terminal, nothing on its stdin)
    until it ends; returns the completed process, its output as text, with
    `elapsed`, the seconds the run took."""
    t0 = time.monotonic()
    run = subprocess.run([str(WATCH), *args], capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    run.elapsed = time.monotonic() - t0
    return run


# Between two scrapes: 20 succeeded and 2 failed (network), 10 durations in
# (1, 2.5] ms, 10 in (2.5, 5] ms, 2 in (0.5, 1] s. Of 22: p50 at rank 11 is
# 2.5 + 2.5 * 1/10 = 2.75 ms; p99 at rank 21.78 is 500 + 500 * 1.78/2 = 945 ms;
# the highest bucket that got one ends at 1 s.
STEP = dict(
    started=10,
    succeeded=20,
    failed={"network": 2},
    durations={0.0025: 10, 0.005: 10, 1: 2},
    cpu=0.1,
    waiting=3,
    in_flight=7,
    pool_threads=4,
    threads=9,
    rss=158.7e6,
)


def fields(line):
    """The key=value fields of a plain line."""
    return dict(tok.split("=", 1) for tok in line.split() if "=" in tok)


def figure_lines(stdout):
    """The plain lines of intervals (those with figures) in the watch's output."""
    return [ln for ln in stdout.splitlines() if "workers=" in ln]

#!/usr/bin/env python3
"""What dbstress-watch costs when it watches many instances: for each count
of endpoints, N scripted endpoints (the tests' fake_metrics, served by a
process of their own) listed in a file, and the watcher reading them every
--interval seconds in plain mode for --seconds. Prints per count the
watcher's CPU in percent of one core, its peak resident memory, how many
intervals it printed of those the time allows (fewer: a round took longer
than the interval), and how long the report took to write.

Usage: bench/watch_many.py [--counts 3,30,100] [--interval S] [--seconds S]
Not part of the tests. Run with Debian's /usr/bin/python3.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from dbstress_testing.waiting import wait_until
from dbstress_testing.watch import WATCH

SERVE = """
import sys, time
from dbstress_testing.fake_metrics import FakeEndpoint, new_state, ramp_script
step = dict(started=10, succeeded=20, failed={"network": 2}, durations={0.0025: 10, 0.005: 10, 1: 2}, cpu=0.1)
fakes = [FakeEndpoint(ramp_script(2000, step, first=new_state(started=k))).start() for k in range(int(sys.argv[1]))]
with open(sys.argv[2] + ".tmp", "w") as f:
    f.writelines(f"{x.url} pod-{k}\\n" for k, x in enumerate(fakes))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
time.sleep(3600)
"""

MEASURE = """
import resource, subprocess, sys
rc = subprocess.run(sys.argv[1:]).returncode
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(u.ru_utime + u.ru_stime, u.ru_maxrss, file=sys.stderr)
sys.exit(rc)
"""


def one(n, interval, seconds, workdir):
    listed = Path(workdir) / f"endpoints-{n}"
    server = subprocess.Popen([sys.executable, "-c", SERVE, str(n), str(listed)])
    try:
        if not wait_until(lambda: listed.exists() or server.poll() is not None, 60) or not listed.exists():
            raise RuntimeError("the endpoints did not start")
        t0 = time.monotonic()
        # Through a wrapper whose only child is the watcher: its CPU and peak
        # memory alone, not the endpoints' process's.
        run = subprocess.run(
            [
                sys.executable,
                "-c",
                MEASURE,
                str(WATCH),
                "--endpoints",
                str(listed),
                "--plain",
                "--interval",
                str(interval),
                "--duration",
                str(seconds),
                "--report",
                str(Path(workdir) / f"r{n}"),
            ],
            capture_output=True,
            text=True,
            timeout=seconds + 300,
        )
        elapsed = time.monotonic() - t0
    finally:
        server.kill()
        server.wait()
    if run.returncode != 0:
        raise RuntimeError(run.stderr[-2000:])
    printed = sum(1 for ln in run.stdout.splitlines() if " all " in ln)
    cpu, maxrss_kb = (float(v) for v in run.stderr.strip().splitlines()[-1].split())
    report_s = elapsed - seconds
    return dict(
        n=n,
        cpu_percent=100 * cpu / elapsed,
        rss_mb=maxrss_kb / 1024,
        printed=printed,
        possible=int(seconds / interval) - 1,
        report_s=report_s,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--counts", default="3,30,100")
    ap.add_argument("--interval", type=float, default=2.0)
    ap.add_argument("--seconds", type=float, default=30.0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        print(f"{'endpoints':>9} {'cpu %':>6} {'peak rss MB':>11} {'intervals':>12} {'startup+report s':>16}")
        for n in (int(c) for c in args.counts.split(",")):
            r = one(n, args.interval, args.seconds, d)
            print(
                f"{r['n']:>9} {r['cpu_percent']:>6.1f} {r['rss_mb']:>11.1f} "
                f"{r['printed']:>5} of {r['possible']:<4} {r['report_s']:>16.1f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""How the binary's metrics endpoint holds up under clients that send their
request a byte at a time: the real dbstress against the scripted server
(bench/fast_server.py on 127.0.0.1), N connections each sending one byte of a
request every S seconds, and scrapes of /metrics meanwhile; it prints

  - the scrapes: how many, their median, 99th percentile and slowest time,
    and how many failed;
  - the slow connections: how many the endpoint closed, how long they had
    lasted from their first byte (fewest, median, most), how many were
    closed within the first second (to make room) and how many were left
    open at the end;
  - the process's open descriptors and threads before, during and after.

  bench/endpoint_trickle.py                      160 connections, a byte every 4 s, 14 s
  bench/endpoint_trickle.py --connections 400 --every 1 --seconds 30

Not part of the tests (tests/e2e/test_metrics.py holds the binary to its
bounds). Run with Debian's /usr/bin/python3 after scripts/setup.sh and a
build in build/.
"""

import argparse
import json
import statistics
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from dbstress_testing.configs import mongo_config
from dbstress_testing.paths import BINARY
from dbstress_testing.ports import free_port
from dbstress_testing.procfs import open_fds, threads
from dbstress_testing.trickle import Trickle
from dbstress_testing.waiting import wait_until
from fast_server import FastServer


def process_figures(pid):
    return open_fds(pid), threads(pid)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--connections", type=int, default=160)
    ap.add_argument("--every", type=float, default=4.0, help="seconds between two bytes of a slow connection")
    ap.add_argument("--seconds", type=float, default=14.0, help="how long to scrape while they trickle")
    args = ap.parse_args()

    server = FastServer().start()
    work = Path(tempfile.mkdtemp(prefix="dbstress-trickle-bench-"))
    port = free_port()
    cfg = json.loads(mongo_config(server.uri, data_base="bench"))
    cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{port}"}
    (work / "db.json").write_text(json.dumps(cfg))
    proc = subprocess.Popen(
        [str(BINARY)], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL
    )
    try:

        def served():
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2).read()
                return True
            except OSError:
                if proc.poll() is not None:
                    raise SystemExit("dbstress ended before it served /metrics")
                return False

        if not wait_until(served, 30):
            raise SystemExit("dbstress did not serve /metrics")
        before = process_figures(proc.pid)
        trickle = Trickle(port, args.connections, args.every)
        took, failed, during = [], 0, before
        while time.monotonic() - trickle.started < args.seconds:
            t0 = time.monotonic()
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read()
                took.append(time.monotonic() - t0)
            except OSError:
                failed += 1
            during = tuple(map(max, during, process_figures(proc.pid)))
            time.sleep(0.2)
        trickle.stop()
        left_open = args.connections - len(trickle.lives)
        time.sleep(0.5)
        after = process_figures(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        server.stop()

    took.sort()
    lives = sorted(trickle.lives)
    ms = lambda s: f"{s * 1000:.1f} ms"
    print(f"slow connections: {args.connections}, one byte every {args.every:g} s, for {args.seconds:g} s")
    line = f"scrapes: {len(took)} answered, {failed} failed (10 s each at most)"
    if took:
        line += (
            f"; median {ms(statistics.median(took))}, "
            f"p99 {ms(took[min(len(took) - 1, int(len(took) * 0.99))])}, slowest {ms(took[-1])}"
        )
    print(line)
    if lives:
        print(
            f"closed by the endpoint: {len(lives)}; lasted from their first byte: fewest {lives[0]:.2f} s, "
            f"median {statistics.median(lives):.2f} s, most {lives[-1]:.2f} s; "
            f"{sum(1 for l in lives if l < 1)} within 1 s (to make room)"
        )
    print(f"left open at the end: {left_open}")
    print(
        f"process: descriptors {before[0]} before, {during[0]} at most during, {after[0]} after; "
        f"threads {before[1]}, {during[1]}, {after[1]}"
    )


if __name__ == "__main__":
    main()

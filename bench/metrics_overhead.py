#!/usr/bin/env python3
"""What the metrics endpoint costs: the same run twice against the scripted
server (bench/fast_server.py on 127.0.0.1, which acknowledges every update
at once), first without "metrics_cfg", then with the endpoint on and
scraped once a second, and prints for both

  - resident memory of the process: peak, and the mean once every worker
    writes;
  - CPU seconds per successful write;
  - writes, failed writes, and for the run with the endpoint the scrapes
    made and the slowest;

then the differences (of the medians, with --repeat), against the targets of at most 1 MB more resident
memory and at most 5 % more CPU per write.

  bench/metrics_overhead.py                  the binary at full strength,
                                             --seconds 980 each (33 min in all)
  bench/metrics_overhead.py --small          a smaller plan through
                                             write_probe --stress (default
                                             1000 workers 10 ms apart, 8 s
                                             sleeps, 90 s each)

Not part of the tests. Run with Debian's /usr/bin/python3 after
scripts/setup.sh and a build in build/.
"""

import argparse
import json
import tempfile
import threading
import time
import urllib.request
import subprocess
from pathlib import Path

from dbstress_testing.configs import mongo_config
from dbstress_testing.paths import BINARY, PROBE
from dbstress_testing.ports import free_port
from dbstress_testing.procfs import cpu_seconds, kib, proc_status
from dbstress_watch.scrape import ScrapeError, parse
from full_strength import FULL_STRENGTH_AT, Fast


def run_once(argv, seconds, steady_from, metrics):
    updates, inserts, lock = {}, {}, threading.Lock()
    server = Fast(updates, inserts, lock)
    work = Path(tempfile.mkdtemp(prefix="dbstress-metrics-bench-"))
    cfg = json.loads(
        mongo_config(server.uri, data_base="bench", server_selection_timeout=-1, socket_timeout=-1, connect_timeout=-1)
    )
    port = free_port()
    if metrics:
        cfg["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{port}"}
    (work / "db.json").write_text(json.dumps(cfg))
    out_path, err_path = work / "stdout", work / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    t0 = time.monotonic()
    stop = threading.Event()
    scrapes = []  # seconds each

    def scraper():
        while not stop.wait(1.0):
            s = time.monotonic()
            try:
                body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read()
                took = time.monotonic() - s
                parse(body.decode())
                scrapes.append(took)
            except (OSError, ScrapeError):
                pass  # not listening yet

    if metrics:
        threading.Thread(target=scraper, daemon=True).start()
    steady = []
    try:
        while time.monotonic() - t0 < seconds:
            if proc.poll() is not None:
                raise SystemExit(f"the run ended with {proc.returncode}: {err_path.read_text()[-2000:]}")
            st = proc_status(proc.pid)
            if time.monotonic() - t0 >= steady_from:
                steady.append(kib(st["VmRSS"]))
            time.sleep(1)
        st = proc_status(proc.pid)
        peak = kib(st["VmHWM"])
        cpu = cpu_seconds(proc.pid)
    finally:
        stop.set()
        proc.kill()
        proc.wait()
        server.close()
    writes = err_path.read_text(errors="replace").count("[DBSet] instance:")
    failed = out_path.read_text().count("set fail:")
    return {
        "peak_kb": peak,
        "steady_kb": sum(steady) / max(1, len(steady)),
        "cpu": cpu,
        "writes": writes,
        "failed": failed,
        "scrapes": scrapes,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="a smaller plan through write_probe --stress")
    ap.add_argument("--seconds", type=float, help="length of each run")
    ap.add_argument("--workers", type=int, default=1000)
    ap.add_argument("--pause-ms", type=int, default=10)
    ap.add_argument("--sleep-ms", type=int, default=8000)
    ap.add_argument("--binary", help="the dbstress (or write_probe, with --small) to run; default the build's")
    ap.add_argument("--only", choices=("off", "on"), help="one run of the pair (to redo one that was disturbed)")
    ap.add_argument(
        "--repeat",
        type=int,
        default=1,
        help="pairs of runs, off and on alternating; the differences are of the medians",
    )
    args = ap.parse_args()
    if args.small:
        seconds = args.seconds or 90.0
        argv = [
            args.binary or str(PROBE),
            "--stress",
            str(args.workers),
            str(args.pause_ms),
            str(args.sleep_ms),
            str(int(seconds + 30)),
        ]
        steady_from = args.workers * args.pause_ms / 1000 + args.sleep_ms / 1000 + 5
        print(
            f"plan: write_probe --stress, {args.workers} workers {args.pause_ms} ms apart, "
            f"{args.sleep_ms} ms sleeps, {seconds:.0f} s each run"
        )
    else:
        seconds = args.seconds or 980.0
        argv = [args.binary or str(BINARY)]
        steady_from = FULL_STRENGTH_AT + 30
        print(f"plan: the binary at full strength, {seconds:.0f} s each run")

    results = {False: [], True: []}
    for _ in range(args.repeat):
        for metrics in (args.only == "on",) if args.only else (False, True):
            r = run_once(argv, seconds, min(steady_from, seconds - 5), metrics)
            ok = r["writes"] - r["failed"]
            r["per_write"] = r["cpu"] / ok * 1e6 if ok else float("nan")
            results[metrics].append(r)
            line = (
                f"endpoint {'on, scraped every 1 s' if metrics else 'off'}: resident peak "
                f"{r['peak_kb'] * 1024 / 1e6:.2f} MB, steady mean {r['steady_kb'] * 1024 / 1e6:.2f} MB; "
                f"writes {r['writes']}, failed {r['failed']}; CPU {r['cpu']:.2f} s, "
                f"{r['per_write']:.1f} us per write"
            )
            if metrics:
                sc = r["scrapes"]
                line += f"; scrapes {len(sc)}, slowest {max(sc) * 1000 if sc else float('nan'):.1f} ms"
            print(line, flush=True)

    if args.only:
        return

    def median(metrics, key):
        vals = sorted(r[key] for r in results[metrics])
        n = len(vals)
        return vals[n // 2] if n % 2 else (vals[n // 2 - 1] + vals[n // 2]) / 2

    d_peak = (median(True, "peak_kb") - median(False, "peak_kb")) * 1024 / 1e6
    d_steady = (median(True, "steady_kb") - median(False, "steady_kb")) * 1024 / 1e6
    d_cpu = (median(True, "per_write") / median(False, "per_write") - 1) * 100
    print(
        f"difference{' of the medians' if args.repeat > 1 else ''}: resident peak {d_peak:+.2f} MB, "
        f"steady mean {d_steady:+.2f} MB (target <= +1 MB); CPU per write {d_cpu:+.1f} % (target <= +5 %)"
    )


if __name__ == "__main__":
    main()

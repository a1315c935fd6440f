#!/usr/bin/env python3
"""Network faults at full strength: Toxiproxy between dbstress and the
scripted acknowledging server (bench/fast_server.py), with the Kubernetes
template's settings (socket_timeout 30 s, max_pool_size 100, server
selection 30 s, heartbeat 10 s). After a healthy spell, each phase applies
one fault for --fault-s seconds and then leaves --recovery-s seconds to
recover. Prints one row per phase: alive, failures by kind, whether every
failure has its three lines, stuck workers (no acknowledged write within
60 s of their last failure once the fault went), the peak queue, resident
memory (healthy, peak, and two minutes after the queue drained, against
healthy + 10 %), and the peak pool threads against max_pool_size + 4; and at
the end whether the server received exactly the writes counted as
succeeded. Not a test: it prints figures.

  /usr/bin/python3 bench/network_faults.py                 # the binary: 800 s ramp, then the phases
  /usr/bin/python3 bench/network_faults.py --probe         # 8000 workers through write_probe, 56 s ramp
  ... --phases bandwidth,blackhole --fault-s 50 --recovery-s 150
"""

import argparse
import json
import re
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from dbstress_testing.metrics import FAILURE_KINDS, scrape_metrics
from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port
from dbstress_testing.toxiproxy import FAULTS, Toxiproxy
from fast_server import FastServer

POOL = 100
# The settings of the faults (toxiproxy.FAULTS) at full strength.
SETTINGS = {
    "latency": dict(latency=400, jitter=300),
    # Toxiproxy's cap is each connection's: 100 connections at 10 KB/s
    # carry about 55 writes of 18000 bytes a second, against 133 offered.
    "bandwidth": dict(rate=10),
    "sliced": dict(cut=200000),
}


def phases_of(text):
    """The faults named in --phases, each of toxiproxy.FAULTS."""
    phases = text.split(",")
    unknown = [p for p in phases if p not in FAULTS]
    if unknown:
        raise SystemExit(f"unknown phase {', '.join(unknown)}: the faults are {', '.join(FAULTS)}")
    return phases


def fault_phase(proxy, name, fault_s, recovery_s):
    """Applies the fault `name` for fault_s seconds, then leaves recovery_s
    seconds to recover; returns when it was applied, removed and the phase
    ended (monotonic)."""
    applied = time.monotonic()
    remove = proxy.fault(name, **SETTINGS.get(name, {}))
    time.sleep(fault_s)
    remove()
    removed = time.monotonic()
    time.sleep(recovery_s)
    return applied, removed, time.monotonic()


def scrape(port):
    return scrape_metrics(port, timeout=5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", action="store_true", help="8000 workers through write_probe, 7 ms apart")
    ap.add_argument("--phases", default=",".join(FAULTS))
    ap.add_argument("--healthy-s", type=float, default=120.0, help="at full strength before the first fault")
    ap.add_argument("--fault-s", type=float, default=50.0)
    ap.add_argument("--recovery-s", type=float, default=150.0)
    ap.add_argument("--binary", default=str(ROOT / "build" / "dbstress"))
    ap.add_argument("--write-probe", default=str(ROOT / "build" / "write_probe"))
    args = ap.parse_args()
    phases = phases_of(args.phases)

    arrivals = []  # (monotonic, _id)
    server = FastServer(record=lambda _id, _t: arrivals.append((time.monotonic(), _id))).start()
    proxy = Toxiproxy(server.port)
    work = Path(tempfile.mkdtemp(prefix="dbstress-faults-"))
    port = free_port()
    (work / "db.json").write_text(
        json.dumps(
            {
                "mongo_db_cfg": {
                    "url": proxy.uri(),
                    "data_base": "stress",
                    "socket_timeout": 30000,
                    "connect_timeout": -1,
                    "server_selection_timeout": 30000,
                    "heart_beat_interval": 10000,
                    "max_pool_size": POOL,
                },
                "metrics_cfg": {"listen_addr": f"127.0.0.1:{port}"},
            }
        )
    )
    ramp_s = 8000 * (0.007 if args.probe else 0.1)
    total = ramp_s + args.healthy_s + len(phases) * (args.fault_s + args.recovery_s)
    argv = [args.write_probe, "--stress", "8000", "7", "60000", str(int(total) + 5)] if args.probe else [args.binary]
    out, err = open(work / "stdout", "wb"), open(work / "stderr", "wb")
    proc = subprocess.Popen(argv, cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    samples = []  # (monotonic, metrics dict)
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            try:
                samples.append((time.monotonic(), scrape(port)))
            except OSError:
                pass
            stop.wait(1.0)

    t = threading.Thread(target=sampler, daemon=True)
    t.start()
    t0 = time.monotonic()
    print(
        f"{' '.join(argv)} in {work}; ramp {ramp_s:.0f} s, then {args.healthy_s:.0f} s healthy, "
        f"{len(phases)} phases of {args.fault_s:.0f} + {args.recovery_s:.0f} s",
        flush=True,
    )
    time.sleep(ramp_s + args.healthy_s)
    healthy_from = time.monotonic() - min(60.0, args.healthy_s)
    marks = []  # (name, applied, removed, end)
    for name in phases:
        marks.append((name, *fault_phase(proxy, name, args.fault_s, args.recovery_s)))
        print(f"  {name} done at {time.monotonic() - t0:.0f} s", flush=True)
    alive = proc.poll() is None
    final = scrape(port) if alive else samples[-1][1]
    stop.set()
    t.join(5)
    received = server.updates
    proc.kill()
    proc.wait()
    out.close(), err.close()
    proxy.close()
    server.stop()

    (work / "samples.json").write_text(
        json.dumps(
            {
                "t0": t0,
                "marks": marks,
                "samples": [
                    (
                        at,
                        {
                            k: v
                            for k, v in m.items()
                            if k.startswith(
                                (
                                    "process_resident",
                                    "dbstress_writes_waiting",
                                    "dbstress_pool_threads",
                                    "dbstress_writes_in",
                                )
                            )
                        },
                    )
                    for at, m in samples
                ],
            }
        )
    )
    stderr = (work / "stderr").read_text(errors="replace")
    stdout = (work / "stdout").read_text(errors="replace")
    wall0 = time.time() - (time.monotonic() - t0)

    def mono(stamp):
        return time.mktime(time.strptime(stamp, "%Y/%m/%d %H:%M:%S")) - wall0 + t0

    kv = [
        (mono(m.group(1)), int(m.group(2)))
        for m in re.finditer(
            r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[MongoKvSet\]: err .* , stress_table_test , (\d+)$", stderr, re.M
        )
    ]
    update_fail = len(re.findall(r"\[MongoDB\] update fail: ", stderr))
    set_fail = len(re.findall(r"^set fail: \d+$", stdout, re.M))
    healthy = [m["process_resident_memory_bytes"] for at, m in samples if healthy_from <= at < marks[0][1]]
    healthy_rss = sorted(healthy)[len(healthy) // 2] if healthy else float("nan")
    print(
        f"\nhealthy resident memory {healthy_rss / 2**20:.1f} MiB (median of the last "
        f"{min(60.0, args.healthy_s):.0f} s before the first fault)"
    )
    print(
        f"{'phase':10} {'failed':>6} {'by kind (sel/net/cmd/wr/ref)':>30} {'stuck':>5} {'queue':>6} "
        f"{'peak MiB':>8} {'drained':>8} {'+120 s MiB':>10} {'low MiB':>7} {'<=1.1x':>6} {'threads':>7}"
    )
    for name, a, r, end in marks:
        window = [(at, m) for at, m in samples if a <= at <= end]
        last = window[-1][1]
        before = [m for at, m in samples if at < a][-1]
        kinds = [
            int(
                last[f'dbstress_write_failures_total{{kind="{k}"}}']
                - before[f'dbstress_write_failures_total{{kind="{k}"}}']
            )
            for k in FAILURE_KINDS
        ]
        queue = max(m["dbstress_writes_waiting"] for _, m in window)
        peak = max(m["process_resident_memory_bytes"] for _, m in window)
        threads = max(m["dbstress_pool_threads"] for _, m in window)
        drained = next((at for at, m in window if at >= r and m["dbstress_writes_waiting"] == 0), None)
        later = [m["process_resident_memory_bytes"] for at, m in samples if drained is not None and at >= drained + 120]
        after = later[0] if later else window[-1][1]["process_resident_memory_bytes"]
        # The drained queue's writes come back together every minute (see
        # the README on bunching), so the figure at +120 s may fall in such a
        # burst: the lowest within the two minutes shows what was given back.
        low = min(
            (
                m["process_resident_memory_bytes"]
                for at, m in samples
                if drained is not None and drained < at <= drained + 120
            ),
            default=after,
        )
        # Stuck: failed in this phase, and no acknowledged write within 60 s
        # of the last failure or of the removal, whichever is later.
        last_fail = {}
        for at, w in kv:
            if a <= at <= end:
                last_fail[w] = max(at, last_fail.get(w, 0))
        acked = {}
        for at, w in arrivals:
            if w in last_fail and at > max(last_fail[w], r) and w not in acked:
                acked[w] = at
        stuck = [w for w, f in last_fail.items() if w not in acked or acked[w] - max(f, r) > 60 + 31]
        print(
            f"{name:10} {sum(kinds):>6} {'/'.join(map(str, kinds)):>30} {len(stuck):>5} {int(queue):>6} "
            f"{peak / 2**20:>8.1f} {('%.0f s' % (drained - r)) if drained else '-':>8} "
            f"{after / 2**20:>10.1f} {low / 2**20:>7.1f} {'yes' if low <= 1.1 * healthy_rss else 'NO':>6} "
            f"{int(threads):>7}"
        )
    succeeded = int(final['dbstress_writes_total{outcome="succeeded"}'])
    failed = int(final['dbstress_writes_total{outcome="failed"}'])
    print(
        f"\nalive at the end: {alive}; failed writes {failed}, with '[MongoDB] update fail:' {update_fail}, "
        f"'[MongoKvSet]: err' {len(kv)}, 'set fail:' {set_fail}"
    )
    print(
        f"succeeded {succeeded}, statements the server received {received} "
        f"(a write cut by a fault may reach the server and still fail)"
    )
    print(
        f"pool threads at most {int(max(m['dbstress_pool_threads'] for _, m in samples))} "
        f"(max_pool_size {POOL} + 4 = {POOL + 4}); in flight at most "
        f"{int(max(m['dbstress_writes_in_flight'] for _, m in samples))}"
    )


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""One pod of the Kubernetes Job at full strength under network faults, run
by podman from the image the tests build (tests/lib/dbstress_testing:
image_build.py, podman.py, pod_manifests.py), its memory read from the
container's cgroup (cgroups.py) against the Job's limit.

The pod is the Job's template for completion index 0 with its limits,
security context and volumes, its template edited only in the server's url
(Toxiproxy in front of the scripted acknowledging server,
bench/fast_server.py), the metrics address and use_auth (that server has
no users). After the 800 s ramp and a healthy spell, each phase applies
one fault of bench/network_faults.py for --fault-s seconds and leaves
--recovery-s seconds to recover. The cgroup's peak is the kernel's own
(started afresh before each phase on cgroup v1), usage and anonymous memory
are sampled every second, as are the endpoint's resident memory and queue.
Prints per phase the peaks against the limit and the margin left, and at
the end whether the runtime killed the container (the kernel's OOM kills
for the cgroup, podman's restarts and the exit codes it saw). Not a test: it prints
figures. Needs root, podman and runc (scripts/setup.sh).

  /usr/bin/python3 bench/pod_stall.py                      # blackhole, then reset
  ... --phases blackhole --healthy-s 60 --fault-s 50 --recovery-s 150
"""

import argparse
import json
import tempfile
import threading
import time
from pathlib import Path

from dbstress_testing.cgroups import MemoryCgroup, oom_kills
from dbstress_testing.image_build import TAG, built_image
from dbstress_testing.pod_manifests import container_name, for_podman, job_pod, manifests, name_suffix
from dbstress_testing.podman import Podman
from dbstress_testing.ports import free_port
from dbstress_testing.toxiproxy import Toxiproxy
from fast_server import FastServer
from network_faults import fault_phase, phases_of, scrape

MIB = 2**20
RAMP_S = 8000 * 0.1


def mib(n):
    return f"{n / MIB:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phases", default="blackhole,reset")
    ap.add_argument("--healthy-s", type=float, default=120.0, help="at full strength before the first fault")
    ap.add_argument("--fault-s", type=float, default=50.0)
    ap.add_argument("--recovery-s", type=float, default=150.0)
    args = ap.parse_args()
    phases = phases_of(args.phases)

    work = Path(tempfile.mkdtemp(prefix="dbstress-pod-stall-"))
    with built_image(on_built=lambda b, s: print(f"image {TAG} built in {s:.0f} s", flush=True)) as buildah:
        podman = Podman(buildah.store)
        server = FastServer().start()
        proxy = Toxiproxy(server.port)
        port = free_port()
        suffix = name_suffix()
        m = manifests(proxy.uri(), TAG, f"127.0.0.1:{port}", "not-checked-by-this-server")
        pod, configmap, secret = for_podman(job_pod(m["Job"], 0, suffix), m["ConfigMap"], m["Secret"], suffix)
        ctr = container_name(pod)
        try:
            podman.play([secret], work / "secret.yaml")
            podman.play([configmap, pod], work / "pod.yaml")
            run(args, phases, podman, ctr, port, server, proxy, work)
        finally:
            (work / "container.log").write_text(podman.logs(ctr))
            podman("pod", "rm", "--force", "--time", "0", pod["metadata"]["name"], check=False)
            podman("volume", "rm", "--force", configmap["metadata"]["name"], secret["metadata"]["name"], check=False)
            podman("secret", "rm", secret["metadata"]["name"], check=False)
            proxy.close()
            server.stop()


def run(args, phases, podman, ctr, port, server, proxy, work):
    info = podman.container(ctr)
    cg = MemoryCgroup(info["State"]["Pid"])
    limit = cg.limit
    print(
        f"pod {ctr}: memory limit {mib(limit)} MiB (cgroup v{cg.version}, {cg.dir}), "
        f"CPU quota {info['HostConfig']['CpuQuota']}/{info['HostConfig']['CpuPeriod']}; work in {work}",
        flush=True,
    )
    samples = []  # (monotonic, usage, anon, resident or None, waiting or None)
    stop = threading.Event()
    lost = []  # why sampling the cgroup stopped

    def sampler():
        while not stop.is_set():
            try:
                usage, anon = cg.usage, cg.anon()
            except OSError as e:  # the cgroup went with its container
                lost.append(f"{e} at {time.monotonic() - t0:.0f} s")
                return
            try:
                mtr = scrape(port)
                rss, waiting = mtr["process_resident_memory_bytes"], mtr["dbstress_writes_waiting"]
            except OSError:
                rss = waiting = None
            samples.append((time.monotonic(), usage, anon, rss, waiting))
            stop.wait(1.0)

    t0 = time.monotonic()
    threading.Thread(target=sampler, daemon=True).start()
    total = RAMP_S + args.healthy_s + len(phases) * (args.fault_s + args.recovery_s)
    print(
        f"ramp {RAMP_S:.0f} s, {args.healthy_s:.0f} s healthy, {len(phases)} phases of "
        f"{args.fault_s:.0f} + {args.recovery_s:.0f} s: {total / 60:.0f} min",
        flush=True,
    )
    time.sleep(RAMP_S + args.healthy_s)
    rows = [("ramp+healthy", t0, None, time.monotonic(), cg.peak if not lost else None)]
    for name in phases:
        if lost:
            break
        cg.reset_peak()
        rows.append((name, *fault_phase(proxy, name, args.fault_s, args.recovery_s), cg.peak if not lost else None))
        print(f"  {name} done at {time.monotonic() - t0:.0f} s", flush=True)
    stop.set()
    info = podman.container(ctr)
    kills = oom_kills(cg.path)
    died = podman.exit_codes(ctr)
    (work / "samples.json").write_text(json.dumps({"t0": t0, "rows": rows, "samples": samples}))

    healthy = [u for at, u, *_ in samples if rows[0][3] - 60 <= at < rows[0][3]]
    print(
        f"\nlimit {mib(limit)} MiB; healthy usage {mib(sorted(healthy)[len(healthy) // 2]) if healthy else '-'} MiB "
        f"(median of the last 60 s before the first fault)"
    )
    print(
        f"{'phase':13} {'peak MiB':>9} {'margin':>14} {'usage MiB':>9} {'anon MiB':>9} {'RSS MiB':>8} "
        f"{'queue':>6} {'after MiB':>9}"
    )
    for name, a, r, end, peak in rows:
        window = [s for s in samples if a <= s[0] <= end]
        if not window:
            continue
        top = lambda i: max((s[i] for s in window if s[i] is not None), default=None)  # noqa: E731
        sampled = top(1)
        peak = peak if peak is not None else sampled
        print(
            f"{name:13} {mib(peak):>9} {mib(limit - peak):>7} {100 * (limit - peak) / limit:>5.1f} % "
            f"{mib(sampled):>9} {mib(top(2)):>9} {mib(top(3)) if top(3) else '-':>8} "
            f"{int(top(4)) if top(4) is not None else '-':>6} {mib(window[-1][1]):>9}"
        )
    state = info["State"]
    print(
        f"\nkilled by its limit: {'yes' if kills else 'no'} (the kernel's OOM kills in its cgroup: "
        f"{kills or 'none'}; exits {died or 'none'}, restarts {info['RestartCount']}, status {state['Status']})"
        + (f"; cgroup lost: {lost[0]}" if lost else "")
    )
    print(f"updates the server received: {server.updates}")


if __name__ == "__main__":
    main()

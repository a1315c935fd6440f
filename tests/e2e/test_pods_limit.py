"""A pod of the Job whose memory limit is too small for the ramp (as
test_pods.py plays them): the kernel kills it for its limit, podman
restarts it as its restartPolicy says, the watch shows it down meanwhile,
and the restarted container starts beside the record of acknowledged
writes of the run before, which dbstress-instance moved aside and which
still checks out against the server."""

import re
import shutil
import subprocess
from pathlib import Path

from dbstress_testing.cgroups import MemoryCgroup, oom_kills
from dbstress_testing.kubernetes import quantity
from dbstress_testing.paths import ROOT
from dbstress_testing.pod_init import dbstress_pid
from dbstress_testing.ports import free_port
from dbstress_testing.processes import stop_process
from dbstress_testing.waiting import wait_until
from dbstress_testing.watch import fields

VERIFY = ROOT / "tools" / "dbstress-verify"
RECORD = "dbstress.acks"
RECORD_SIZE = 4096 + 8000 * 32  # db/ack_record.h
# Too small for the ramp: dbstress alone is charged 3 to 5 MiB in its
# cgroup, and the ramp adds about 11 MiB a minute (20 KB a worker, ten
# workers a second), so the limit is reached some 80 to 100 s in, after the
# first writes (60 s in) have been acknowledged and recorded.
TOO_SMALL = "20Mi"


def test_a_limit_too_small_is_enforced_and_the_pod_restarted(podman, pods_server, pods, watch_many, tmp_path):
    port = free_port()
    pod, ctr = pods.play(0, port, memory=TOO_SMALL, acks_path=RECORD)
    assert pod["spec"]["restartPolicy"] == "OnFailure"
    name = pod["metadata"]["name"]
    first = dbstress_pid(podman, ctr)
    first_init = podman.container(ctr)["State"]["Pid"]  # the container's PID 1, which runs dbstress
    cgroup = MemoryCgroup(first)
    assert cgroup.limit == quantity(TOO_SMALL)
    w = watch_many({name: port}, 0.5)

    # Killed by its limit, then started again in its pod.
    def restarted():
        info = podman.container(ctr)
        return info if info["RestartCount"] >= 1 and info["State"]["Pid"] not in (0, first_init) else None

    wait_until(restarted, 180, f"a restart of {ctr}", every=0.5)
    assert (first, "dbstress") in oom_kills(cgroup.path), cgroup.path
    died = podman.exit_codes(ctr)
    assert died and died[0] == "137", died
    second = dbstress_pid(podman, ctr)

    # The restart found the previous run's record in the emptyDir, moved it
    # aside, and its dbstress made a record of its own.
    workdir = Path(f"/proc/{second}/root") / pod["spec"]["containers"][0]["workingDir"].lstrip("/")
    logs = wait_until(
        lambda: (lambda t: t if t.count("[Acks] recording") >= 2 else None)(podman.logs(ctr)),
        30,
        "the record of the second run",
        every=0.5,
    )
    assert f"moved the previous run's record ./{RECORD} to ./{RECORD}.1 ({RECORD_SIZE} bytes)" in logs, logs[-3000:]
    assert "exists and holds" not in logs and "panic:" not in logs, logs[-3000:]
    assert {p.name: p.stat().st_size for p in workdir.iterdir() if p.name.startswith(RECORD)} == {
        RECORD: RECORD_SIZE,
        f"{RECORD}.1": RECORD_SIZE,
    }

    # The run before was watched down, and the new process seen.
    w.wait_for(rf"^dbstress-watch: {name}: the counters went back: a new dbstress process", timeout=30)
    stop_process(w.proc)
    states = "".join(fields(l)["state"][0] for l in w.stdout.splitlines() if f" instance={name} " in l)
    assert re.search(r"u+d+u", states), (states, w.stderr[-3000:])  # up, down, up again
    assert f"dbstress-watch: {name} answers again" in w.stderr, w.stderr[-3000:]

    # What the killed run had acknowledged is all on the server.
    kept = tmp_path / f"{RECORD}.1"
    shutil.copyfile(workdir / f"{RECORD}.1", kept)
    verify = subprocess.run(
        [str(VERIFY), str(kept), "--url", pods_server.uri()], capture_output=True, text=True, timeout=60
    )
    assert verify.returncode == 0, verify.stdout + verify.stderr
    recorded = int(re.search(r"^acknowledged writes recorded: (\d+)$", verify.stdout, re.M).group(1))
    assert recorded > 0, verify.stdout

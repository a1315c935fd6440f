"""The Kubernetes Job's pods on a real container runtime: podman with runc
plays the pods the Job controller would make from deploy/kubernetes/ (the
template edited in the url, image, metrics address and password alone;
dbstress_testing.pods), from the image the image tests build, against
mongo-java-server on 127.0.0.1. What the kernel holds each container to is
read from the host: its credentials, capabilities, seccomp and
no_new_privs in /proc/PID/status, its mounts in /proc/PID/mountinfo, its
limits in its cgroups. Here three pods of the Job write each into its own
database and are watched as one run; test_pods_limit.py runs one with too
small a memory limit."""

import json
import time
from pathlib import Path

import pytest

from dbstress_testing.cgroups import MemoryCgroup, cpu_limit, mount_options
from dbstress_testing.kubernetes import quantity
from dbstress_testing.metrics import scrape_metrics
from dbstress_testing.pod_init import dbstress_pid
from dbstress_testing.ports import free_port
from dbstress_testing.processes import stop_process
from dbstress_testing.procfs import proc_status
from dbstress_testing.waiting import wait_until
from dbstress_testing.watch import fields


def test_three_pods_of_the_job(podman, pods_server, pods, watch_many):
    ports = [free_port() for _ in range(3)]
    played = [pods.play(k, ports[k]) for k in range(3)]
    started = time.monotonic()
    names = {pod["metadata"]["name"]: port for (pod, _), port in zip(played, ports)}
    w = watch_many(names, 1)

    for k, (pod, ctr) in enumerate(played):
        pid = dbstress_pid(podman, ctr)
        spec = pod["spec"]
        sc, (c,) = spec["securityContext"], spec["containers"]
        st = proc_status(pid)
        # runAsUser, runAsGroup; capabilities drop ALL; allowPrivilegeEscalation
        # false; seccomp RuntimeDefault (a filter, mode 2).
        assert st["Uid"].split() == [str(sc["runAsUser"])] * 4, st["Uid"]
        assert st["Gid"].split() == [str(sc["runAsGroup"])] * 4, st["Gid"]
        assert {st[f"Cap{s}"] for s in ("Inh", "Prm", "Eff", "Bnd", "Amb")} == {"0000000000000000"}, st
        assert st["NoNewPrivs"] == "1" and st["Seccomp"] == "2", st
        # readOnlyRootFilesystem; the ConfigMap and Secret read-only, the
        # emptyDir writable.
        opts = mount_options(pid)
        assert "ro" in opts["/"], opts["/"]
        for m in c["volumeMounts"]:
            assert ("ro" if m.get("readOnly") else "rw") in opts[m["mountPath"]], (m, opts[m["mountPath"]])
        # The limits, in the container's cgroups.
        assert MemoryCgroup(pid).limit == quantity(c["resources"]["limits"]["memory"])
        assert cpu_limit(pid) == pytest.approx(quantity(c["resources"]["limits"]["cpu"]))
        # Its instance, rendered into the emptyDir for the pod's user alone.
        rendered = Path(f"/proc/{pid}/root") / c["workingDir"].lstrip("/") / "db.json"
        rst = rendered.stat()
        assert (rst.st_uid, rst.st_mode & 0o777) == (sc["runAsUser"], 0o600), (rst.st_uid, oct(rst.st_mode))
        assert json.loads(rendered.read_text())["mongo_db_cfg"]["data_base"] == f"loadtest_{k}"
        assert f"dbstress-instance: instance {k} rendered" in podman.logs(ctr)

    # The first writes come 60 s after the start, then ten a second per pod.
    with pods_server.client() as client:

        def written():
            counts = [client[f"loadtest_{k}"].stress_table_test.count_documents({}) for k in range(3)]
            return counts if min(counts) >= 50 else None

        wait_until(written, 150 - (time.monotonic() - started), "50 documents in each database", every=2)
        assert "loadtest" not in client.list_database_names()
        for k in range(3):
            docs = list(client[f"loadtest_{k}"].stress_table_test.find())
            assert all(
                0 <= d["_id"] < 8000 and d["data"] == b"a" * 18000 and d["insert_time"] <= d["update_time"]
                for d in docs
            ), k

    # Each pod's own endpoint, then the watch's view of the three as one.
    for name, port in names.items():
        m = scrape_metrics(port, timeout=5)
        assert m["dbstress_workers_target"] == 8000 and m["dbstress_workers_started"] > 500, (name, m)
        assert m['dbstress_writes_total{outcome="succeeded"}'] > 0, (name, m)
    w.wait_for(r"^\S+ all instances=3 up=3 .* ok=[1-9]", stream="stdout", timeout=30)
    stop_process(w.proc)  # as its user's kill ends it
    lines = w.stdout.splitlines()
    last = max(i for i, l in enumerate(lines) if " all instances=3 up=3 " in l)
    whole, rows = fields(lines[last]), [fields(l) for l in lines[last + 1 : last + 4]]
    assert sorted(r["instance"] for r in rows) == sorted(names) and {r["state"] for r in rows} == {"up"}, rows
    assert int(whole["ok"]) == sum(int(r["ok"]) for r in rows) > 0, (whole, rows)
    assert whole["workers"] == "/".join(str(sum(int(r["workers"].split("/")[i]) for r in rows)) for i in (0, 1))
    assert whole["down"] == "0" and int(whole["failed"]) == 0, whole

"""The Kubernetes Job's pods on a real container runtime: podman with runc
plays the pods the Job controller would make from deploy/kubernetes/ (the
template edited in the url, image, metrics address and password alone;
pods.py), from the image the image tests build, against mongo-java-server
on 127.0.0.1. What the kernel holds each container to is read from the
host: its credentials, capabilities, seccomp and no_new_privs in
/proc/PID/status, its mounts in /proc/PID/mountinfo, its limits in its
cgroups. Here three pods of the Job write each into its own database and
are watched as one run; test_pods_limit.py runs one with too small a
memory limit. The fixtures serve both."""

import json
import shutil
import signal
import time
from pathlib import Path

import pytest

from conftest import LiveProcess, free_port, need_mongo_java_server, scrape_metrics
from image_build import TAG, built_image
from mongo_java_server import MongoJavaServer
from pods import MemoryCgroup, Podman, container_name, for_podman, job_pod, manifests, name_suffix, wait_until
from test_image import need_image_tools, report_build
from test_many import quantity
from test_watch import WATCH, fields

PASSWORD = "pods-test-password"  # the Secret's; mongo-java-server asks for none


@pytest.fixture(scope="module")
def podman(request):
    for tool in ("podman", "runc"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed: run scripts/setup.sh")
    need_image_tools()
    with built_image(on_built=report_build(request)) as b:
        yield Podman(b.store)


@pytest.fixture(scope="module")
def server():
    need_mongo_java_server()
    s = MongoJavaServer().start()
    yield s
    s.close()


class Pods:
    """The pods a test plays, each with its ConfigMap, Secret and volumes;
    all removed at the end, their logs kept in the test's directory."""

    def __init__(self, podman, server, workdir):
        self.podman, self.server, self.workdir = podman, server, workdir
        self.played = []  # (pod, configmap, secret)

    def play(self, index, port, memory=None, acks_path=None):
        """Plays the Job's pod for completion index `index`, its metrics on
        127.0.0.1:port; `memory` replaces its memory limit (and request).
        Returns (pod, podman's container name)."""
        m = manifests(self.server.uri(), TAG, f"127.0.0.1:{port}", PASSWORD, acks_path)
        suffix = name_suffix()
        pod = job_pod(m["Job"], index, suffix)
        if memory:
            res = pod["spec"]["containers"][0]["resources"]
            res["limits"]["memory"] = res["requests"]["memory"] = memory
        pod, configmap, secret = for_podman(pod, m["ConfigMap"], m["Secret"], suffix)
        self.played.append((pod, configmap, secret))
        name = pod["metadata"]["name"]
        self.podman.play([secret], self.workdir / f"{name}-secret.yaml")
        self.podman.play([configmap, pod], self.workdir / f"{name}.yaml")
        return pod, container_name(pod)

    def close(self):
        if not self.played:
            return
        for pod, _, _ in self.played:
            (self.workdir / f"{pod['metadata']['name']}.log").write_text(self.podman.logs(container_name(pod)))
        self.podman("pod", "rm", "--force", "--time", "0", *(p["metadata"]["name"] for p, _, _ in self.played),
                    check=False)
        self.podman("volume", "rm", "--force", *(d["metadata"]["name"] for _, c, s in self.played for d in (c, s)),
                    check=False)
        self.podman("secret", "rm", *(s["metadata"]["name"] for _, _, s in self.played), check=False)


@pytest.fixture
def pods(podman, server, tmp_path):
    p = Pods(podman, server, tmp_path)
    yield p
    p.close()


@pytest.fixture
def watch(tmp_path):
    """Starts dbstress-watch on {name: port} (an endpoints file, as for the
    Job's pods); stopped at the end at the latest."""
    procs = []

    def start(endpoints, interval):
        listing = tmp_path / "endpoints.txt"
        listing.write_text("".join(f"127.0.0.1:{port} {name}\n" for name, port in endpoints.items()))
        procs.append(LiveProcess([str(WATCH), "--endpoints", str(listing), "--plain", "--interval", str(interval)],
                                 tmp_path))
        return procs[-1]
    yield start
    for p in procs:
        p.kill()


def stop(proc):
    """Ends the watch as a kill from its user does, and waits for it."""
    proc.proc.send_signal(signal.SIGTERM)
    proc.proc.wait(timeout=30)


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def mount_options(pid):
    """{mount point: its per-mount options} of the process's mounts."""
    out = {}
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields_ = line.split()
            out[fields_[4]] = set(fields_[5].split(","))
    return out


def cpu_limit(pid):
    """The CFS quota of the process's cpu cgroup, in cores (the cgroup v1
    cpu controller, as on this hybrid kernel)."""
    with open(f"/proc/{pid}/cgroup") as f:
        v1 = [p for _, c, p in (line.rstrip("\n").split(":", 2) for line in f) if "cpu" in c.split(",")]
    assert v1, f"no cgroup v1 cpu controller for {pid}"
    d = Path("/sys/fs/cgroup/cpu") / v1[0].lstrip("/")
    return int((d / "cpu.cfs_quota_us").read_text()) / int((d / "cpu.cfs_period_us").read_text())


def main_pid(podman, ctr, timeout=60):
    """The pid of dbstress in the container, once the entry has exec'd it."""
    def ready():
        info = podman.container(ctr)
        pid = info["State"]["Pid"]
        if info["State"]["Status"] != "running" or not pid:
            return None
        try:
            return pid if Path(f"/proc/{pid}/comm").read_text().strip() == "dbstress" else None
        except OSError:
            return None
    return wait_until(ready, timeout, f"dbstress running in {ctr}")


def test_three_pods_of_the_job(podman, server, pods, watch):
    ports = [free_port() for _ in range(3)]
    played = [pods.play(k, ports[k]) for k in range(3)]
    started = time.monotonic()
    names = {pod["metadata"]["name"]: port for (pod, _), port in zip(played, ports)}
    w = watch(names, 1)

    for k, (pod, ctr) in enumerate(played):
        pid = main_pid(podman, ctr)
        spec = pod["spec"]
        sc, (c,) = spec["securityContext"], spec["containers"]
        st = status(pid)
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
    with server.client() as client:
        def written():
            counts = [client[f"loadtest_{k}"].stress_table_test.count_documents({}) for k in range(3)]
            return counts if min(counts) >= 50 else None
        wait_until(written, 150 - (time.monotonic() - started), "50 documents in each database", every=2)
        assert "loadtest" not in client.list_database_names()
        for k in range(3):
            docs = list(client[f"loadtest_{k}"].stress_table_test.find())
            assert all(0 <= d["_id"] < 8000 and d["data"] == b"a" * 18000 and
                       d["insert_time"] <= d["update_time"] for d in docs), k

    # Each pod's own endpoint, then the watch's view of the three as one.
    for name, port in names.items():
        m = scrape_metrics(port, timeout=5)
        assert m["dbstress_workers_target"] == 8000 and m["dbstress_workers_started"] > 500, (name, m)
        assert m['dbstress_writes_total{outcome="succeeded"}'] > 0, (name, m)
    w.wait_for(r"^\S+ all instances=3 up=3 .* ok=[1-9]", stream="stdout", timeout=30)
    stop(w)
    lines = w.stdout.splitlines()
    last = max(i for i, l in enumerate(lines) if " all instances=3 up=3 " in l)
    whole, rows = fields(lines[last]), [fields(l) for l in lines[last + 1:last + 4]]
    assert sorted(r["instance"] for r in rows) == sorted(names) and {r["state"] for r in rows} == {"up"}, rows
    assert int(whole["ok"]) == sum(int(r["ok"]) for r in rows) > 0, (whole, rows)
    assert whole["workers"] == "/".join(str(sum(int(r["workers"].split("/")[i]) for r in rows)) for i in (0, 1))
    assert whole["down"] == "0" and int(whole["failed"]) == 0, whole

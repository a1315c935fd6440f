"""The Kubernetes Job's pods run by podman (kube play) from the image that
image_build.Buildah built, in the same store: the same storage root, run
root and vfs driver, so nothing is built twice.

podman runs as root with runc (crun refuses this kernel's hybrid cgroups),
cgroupfs for the cgroups, the host's network (a server on 127.0.0.1 is
reached as it is), and a containers.conf of the store's own (CONTAINERS_CONF)
without default ulimits, which cannot be set here; nothing outside the store
is touched.

podman 4.3 runs Pods, not Jobs, so job_pod makes a pod from the Job's
template as the Job controller does for one completion index. for_podman
then adapts that pod and its ConfigMap and Secret to what podman 4.3 does
differently from Kubernetes (see there). Names carry a suffix of the
caller's (as kustomize's nameSuffix would), because podman keeps ConfigMap
and Secret volumes as named volumes of the store, shared by every pod that
names them.

PlayedPods plays the Job's pods for a test and removes them after it;
main_pid, mount_options and cpu_limit read what the kernel holds a
container's process to.

Failures are raised as AssertionError with podman's own output."""

import base64
import copy
import importlib.util
import json
import os
import random
import re
import string
import subprocess
from pathlib import Path

import yaml

from dbstress_testing.image_build import TAG, run_root
from dbstress_testing.kubernetes import K8S
from dbstress_testing.waiting import wait_until

INDEX_ANNOTATION = "batch.kubernetes.io/job-completion-index"

CONTAINERS_CONF = """\
# Written by tests/e2e/pods.py for podman on this store alone.
[containers]
default_ulimits = []

[engine]
cgroup_manager = "cgroupfs"
runtime = "runc"
events_logger = "file"
tmp_dir = "{tmp}"
"""


class Podman:
    def __init__(self, store):
        self.store = Path(store)
        self.run_root = run_root(self.store)
        conf = self.store / "containers.conf"
        text = CONTAINERS_CONF.format(tmp=self.run_root / "libpod")
        if not conf.exists() or conf.read_text() != text:
            part = conf.with_name(f".containers.conf.{os.getpid()}")
            part.write_text(text)
            os.replace(part, conf)
        self.env = dict(os.environ, CONTAINERS_CONF=str(conf))

    def argv(self, *args):
        return ["podman", "--root", str(self.store / "root"), "--runroot", str(self.run_root),
                "--storage-driver", "vfs", *map(str, args)]

    def __call__(self, *args, timeout=180, check=True):
        # conmon, which podman starts beside each container, writes its
        # "oom" file in the working directory it inherits: the run root.
        run = subprocess.run(self.argv(*args), env=self.env, capture_output=True, text=True, cwd=self.run_root,
                             timeout=timeout, stdin=subprocess.DEVNULL)
        if check:
            assert run.returncode == 0, f"podman {' '.join(map(str, args))}: {run.returncode}\n" \
                                        f"{run.stdout[-3000:]}\n{run.stderr[-3000:]}"
        return run

    def play(self, docs, path):
        """Writes the documents to `path` and plays them on the host's
        network; returns podman's report."""
        Path(path).write_text(yaml.safe_dump_all(docs, sort_keys=False))
        return self("kube", "play", "--network", "host", path).stdout

    def container(self, name):
        """podman's inspection of the container `name`."""
        return json.loads(self("container", "inspect", name).stdout)[0]

    def logs(self, name):
        """What the container wrote on stdout and stderr (of every run of it)."""
        run = self("logs", name, check=False)
        return run.stdout + run.stderr

    def remove_all(self):
        """Every pod and container of the store, with their volumes, and
        every secret: only while no one else uses the store."""
        self("pod", "rm", "--all", "--force", "--time", "0", check=False)
        self("rm", "--all", "--force", "--volumes", "--time", "0", check=False)
        self("volume", "prune", "--force", check=False)
        for name in self("secret", "ls", "--format", "{{.Name}}", check=False).stdout.split():
            self("secret", "rm", name, check=False)


def load_render():
    spec = importlib.util.spec_from_file_location("k8s_render", K8S / "render.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.render


def substitute(text, pattern, value):
    out, n = re.subn(pattern, value, text)
    assert n == 1, f"{n} matches of {pattern!r} in the manifests"
    return out


def manifests(url, image, listen_addr, password, acks_path=None):
    """The shipped manifests for one instance, edited as a user's sed would:
    the server's url, the image, the metrics address and the password, and
    with acks_path the record of acknowledged writes turned on. The
    template's use_auth is turned off: mongo-java-server and the scripted
    server have no users. Returns {kind: document}."""
    text = load_render()(1, image=image)
    text = substitute(text, r'"url": "[^"]*"', f'"url": "{url}"')
    text = substitute(text, r'"listen_addr": "[^"]*"', f'"listen_addr": "{listen_addr}"')
    text = substitute(text, r'"use_auth": true', '"use_auth": false')
    text = substitute(text, r"(?m)^(  password: ).*$", rf"\g<1>{password}")
    if acks_path:
        text = substitute(text, r'(?m)^( *)"metrics_cfg": \{', rf'\1"acks_cfg": {{ "path": "{acks_path}" }},\n\g<0>')
    return {d["kind"]: d for d in yaml.safe_load_all(text)}


def name_suffix():
    """Five random letters and digits, as the Job controller's pod names end."""
    return "".join(random.choices(string.ascii_lowercase + string.digits, k=5))


def job_pod(job, index, suffix):
    """The pod the Job controller makes for completion index `index` of an
    Indexed Job: the template with the index in an annotation and a label,
    JOB_COMPLETION_INDEX taken from the annotation, the job-name label, and
    the name <job>-<index>-<suffix>."""
    assert job["spec"]["completionMode"] == "Indexed"
    tmpl = copy.deepcopy(job["spec"]["template"])
    md = tmpl.setdefault("metadata", {})
    md["name"] = f"{job['metadata']['name']}-{index}-{suffix}"
    md.setdefault("annotations", {})[INDEX_ANNOTATION] = str(index)
    md.setdefault("labels", {}).update({"job-name": job["metadata"]["name"], INDEX_ANNOTATION: str(index)})
    for c in tmpl["spec"]["containers"]:
        c.setdefault("env", []).append({"name": "JOB_COMPLETION_INDEX", "valueFrom": {"fieldRef": {
            "fieldPath": f"metadata.annotations['{INDEX_ANNOTATION}']"}}})
    return {"apiVersion": "v1", "kind": "Pod", **tmpl}


def for_podman(pod, configmap, secret, suffix):
    """The pod, its ConfigMap and its Secret as podman 4.3 can run them with
    the meaning they have in Kubernetes:

    - the ConfigMap and Secret are named with `suffix`, and the pod's
      volumes refer to them so;
    - each emptyDir gets a name of this pod's own: podman makes it a volume
      named after the pod's volume, which every pod naming a volume alike
      would share;
    - the containers' ports are dropped: podman publishes each containerPort
      on the host, which the host's network refuses (in Kubernetes a
      containerPort alone publishes nothing);
    - the Secret volume says optional: false, its default: podman reads the
      field without looking whether it is there;
    - the Secret's stringData is given as data, base64, as the API server
      stores it: podman reads data alone, and mounts its values as they
      are written, base64 included.

    Returns (pod, configmap, secret), copies."""
    pod, configmap, secret = copy.deepcopy(pod), copy.deepcopy(configmap), copy.deepcopy(secret)
    cm_name, secret_name = configmap["metadata"]["name"], secret["metadata"]["name"]
    configmap["metadata"]["name"] = f"{cm_name}-{suffix}"
    secret["metadata"]["name"] = f"{secret_name}-{suffix}"
    if "stringData" in secret:
        secret.setdefault("data", {}).update(
            {k: base64.b64encode(v.encode()).decode() for k, v in secret.pop("stringData").items()})
    renamed = {}
    for v in pod["spec"]["volumes"]:
        if "configMap" in v and v["configMap"]["name"] == cm_name:
            v["configMap"]["name"] = configmap["metadata"]["name"]
        if "secret" in v and v["secret"]["secretName"] == secret_name:
            v["secret"]["secretName"] = secret["metadata"]["name"]
            v["secret"].setdefault("optional", False)
        if "emptyDir" in v:
            renamed[v["name"]] = v["name"] = f"{v['name']}-{pod['metadata']['name']}"
    for c in pod["spec"]["containers"]:
        c.pop("ports", None)
        for m in c.get("volumeMounts", []):
            m["name"] = renamed.get(m["name"], m["name"])
    return pod, configmap, secret


def container_name(pod, index=0):
    """podman's name of a pod's container: <pod>-<container>."""
    return f"{pod['metadata']['name']}-{pod['spec']['containers'][index]['name']}"


class MemoryCgroup:
    """The memory cgroup of process `pid` as the kernel shows it in
    /proc/PID/cgroup: the v1 memory controller's where it is mounted (as on
    this hybrid kernel), else the unified (v2) one. path is the cgroup as
    the kernel names it; usage, peak, limit in bytes."""

    def __init__(self, pid):
        with open(f"/proc/{pid}/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        v1 = [path for _, controllers, path in lines if "memory" in controllers.split(",")]
        if v1:
            self.version, self.path = 1, v1[0]
            self.dir = Path("/sys/fs/cgroup/memory") / self.path.lstrip("/")
        else:
            self.path = next(path for hid, controllers, path in lines if hid == "0")
            mount = Path("/sys/fs/cgroup/unified") if Path("/sys/fs/cgroup/unified/cgroup.controllers").exists() \
                else Path("/sys/fs/cgroup")
            self.version, self.dir = 2, mount / self.path.lstrip("/")
        assert self.dir.is_dir(), self.dir

    def _read(self, v1, v2):
        return (self.dir / (v1 if self.version == 1 else v2)).read_text()

    def _number(self, v1, v2):
        text = self._read(v1, v2).strip()
        return float("inf") if text == "max" else int(text)

    @property
    def usage(self):
        return self._number("memory.usage_in_bytes", "memory.current")

    @property
    def peak(self):
        return self._number("memory.max_usage_in_bytes", "memory.peak")

    @property
    def limit(self):
        return self._number("memory.limit_in_bytes", "memory.max")

    def stat(self):
        """memory.stat as {name: bytes}."""
        return {k: int(v) for k, v in (line.split() for line in self._read("memory.stat", "memory.stat").splitlines())}

    def anon(self):
        """Anonymous memory (the process's heap and stacks), from memory.stat."""
        s = self.stat()
        return s["total_rss"] if self.version == 1 else s["anon"]

    def reset_peak(self):
        """Starts the peak afresh (cgroup v1 only; v2's cannot be reset by
        writing). Returns whether it did."""
        if self.version != 1:
            return False
        (self.dir / "memory.max_usage_in_bytes").write_text("0")
        return True


def oom_kills(cgroup_path):
    """The processes the kernel's OOM killer has killed for the limit of
    the memory cgroup `cgroup_path` (MemoryCgroup.path), from the kernel's
    log: [(pid, name)]. The kernel's own word: podman 4.3 does not tell an
    OOM kill here (its OOMKilled stays false), and the cgroup's own count
    goes with the cgroup, which is made anew when the container restarts."""
    run = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, f"dmesg: {run.stderr}"
    kills = []
    for line in run.stdout.splitlines():
        _, found, rest = line.partition("oom-kill:")
        if found:
            fields = dict(kv.split("=", 1) for kv in rest.split(",") if "=" in kv)
            if fields.get("oom_memcg") == cgroup_path:
                kills.append((int(fields["pid"]), fields["task"]))
    return kills


class PlayedPods:
    """The pods a test plays against `server` (anything with uri()), each
    with its ConfigMap, Secret and volumes; close() removes them all and
    keeps their logs in `workdir`."""

    def __init__(self, podman, server, workdir, password):
        self.podman, self.server, self.workdir, self.password = podman, server, Path(workdir), password
        self.played = []  # (pod, configmap, secret)

    def play(self, index, port, memory=None, acks_path=None):
        """Plays the Job's pod for completion index `index`, its metrics on
        127.0.0.1:port; `memory` replaces its memory limit (and request).
        Returns (pod, podman's container name)."""
        m = manifests(self.server.uri(), TAG, f"127.0.0.1:{port}", self.password, acks_path)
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
    return wait_until(ready, timeout, f"dbstress running in {ctr}", every=0.5)


def mount_options(pid):
    """{mount point: its per-mount options} of the process's mounts."""
    out = {}
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            out[fields[4]] = set(fields[5].split(","))
    return out


def cpu_limit(pid):
    """The CFS quota of the process's cpu cgroup, in cores (the cgroup v1
    cpu controller, as on this hybrid kernel)."""
    with open(f"/proc/{pid}/cgroup") as f:
        v1 = [p for _, c, p in (line.rstrip("\n").split(":", 2) for line in f) if "cpu" in c.split(",")]
    assert v1, f"no cgroup v1 cpu controller for {pid}"
    d = Path("/sys/fs/cgroup/cpu") / v1[0].lstrip("/")
    return int((d / "cpu.cfs_quota_us").read_text()) / int((d / "cpu.cfs_period_us").read_text())

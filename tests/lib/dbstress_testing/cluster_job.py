"""The Job of deploy/kubernetes/ applied to the test cluster (cluster.py)
as a user applies it, and what the kernel holds its pods' processes to.

apply_job renders the manifests with render.py and changes only what a
user must: the server's url and the image, and use_auth for a server
without users (and, for a test that asks, the few settings named there);
the password goes into the Secret with `kubectl create secret`, as
secret.yaml says. dbstress_pid finds a
pod's dbstress among the machine's processes by the pod's cgroup, and
mounts reads its mounts as it sees them.

Failures are raised as AssertionError or ClusterError."""

from pathlib import Path

from dbstress_testing.image_build import TAG
from dbstress_testing.pod_manifests import INDEX_ANNOTATION, load_render, substitute
from dbstress_testing.waiting import wait_until

JOB = "dbstress"
SECRET = "dbstress-password"


def apply_job(cluster, namespace, url, password, n, memory=None, backoff_limit=None, acks_path=None, scrape=True):
    """Applies the Job for `n` instances into `namespace` (made here),
    writing to `url`; the template's use_auth is turned off (the tests'
    servers that carry full strength, mongo-java-server, have no users;
    the password still goes through the Secret into each pod). `memory`
    replaces the container's memory limit and request, `backoff_limit` the
    Job's, `acks_path` turns the record of acknowledged writes on, and
    scrape=False turns the Prometheus annotation off. Returns the text
    applied."""
    if namespace != "default":
        cluster.kubectl("create", "namespace", namespace)
    cluster.kubectl("create", "secret", "generic", SECRET, "-n", namespace, f"--from-literal=password={password}")
    text = load_render()(n, image=TAG, with_secret=False)
    text = substitute(text, r'"url": "[^"]*"', f'"url": "{url}"')
    text = substitute(text, r'"use_auth": true', '"use_auth": false')
    if memory:
        text = substitute(text, r"(?m)^(              memory: )176Mi$", rf"\g<1>{memory}")
        text = substitute(text, r"(?m)^(              memory: )512Mi$", rf"\g<1>{memory}")
    if backoff_limit is not None:
        text = substitute(text, r"(?m)^(  backoffLimit: )\d+$", rf"\g<1>{backoff_limit}")
    if acks_path:
        text = substitute(text, r'(?m)^( *)"metrics_cfg": \{', rf'\1"acks_cfg": {{ "path": "{acks_path}" }},\n\g<0>')
    if not scrape:
        text = substitute(text, r'(?m)^(        prometheus.io/scrape: )"true"$', r'\g<1>"false"')
    cluster.kubectl("apply", "-n", namespace, "-f", "-", input=text)
    return text


def job_pods(cluster, namespace):
    """The Job's pods as the API has them, by completion index (the latest
    pod of each index)."""
    pods = cluster.json("get", "pods", "-n", namespace, "-l", f"batch.kubernetes.io/job-name={JOB}")["items"]
    by_index = {}
    for p in sorted(pods, key=lambda p: p["metadata"]["creationTimestamp"]):
        if p["metadata"].get("deletionTimestamp"):
            continue
        by_index[int(p["metadata"]["annotations"][INDEX_ANNOTATION])] = p
    return by_index


def running_pods(cluster, namespace, n, timeout=90):
    """Waits for the `n` pods of the Job to be Running; returns them by index."""

    def check():
        pods = job_pods(cluster, namespace)
        running = {k: p for k, p in pods.items() if p["status"].get("phase") == "Running"}
        return running if len(running) == n else None

    return wait_until(check, timeout, f"{n} Running pods of the Job in {namespace}")


def dbstress_pid(pod, timeout=60):
    """The pid of dbstress in the pod (its container's cgroup is in the
    pod's, cgroupfs: .../pod<uid>/<container id>)."""
    mark = f"/pod{pod['metadata']['uid']}/"

    def find():
        for d in Path("/proc").iterdir():
            if not d.name.isdigit():
                continue
            try:
                if (d / "comm").read_text().strip() == "dbstress" and mark in (d / "cgroup").read_text():
                    return int(d.name)
            except OSError:
                continue
        return None

    return wait_until(find, timeout, f"dbstress running in pod {pod['metadata']['name']}")


def mounts(pid):
    """{mount point: (per-mount options, file system type, its options)}
    of the process's mounts, as it sees them."""
    out = {}
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields, fs = left.split(), right.split()
            out[fields[4]] = (set(fields[5].split(",")), fs[0], set(fs[2].split(",")))
    return out


def container_status(pod):
    (c,) = pod["status"]["containerStatuses"]
    return c


def pod_log(cluster, pod, previous=False):
    run = cluster.kubectl(
        "logs",
        "-n",
        pod["metadata"]["namespace"],
        pod["metadata"]["name"],
        *(["--previous"] if previous else []),
        check=False,
    )
    return run.stdout + run.stderr


def job_condition(cluster, namespace, kind):
    """The Job's condition `kind` (e.g. "Failed") when it is true, else None."""
    job = cluster.json("get", "job", JOB, "-n", namespace)
    return next((c for c in job["status"].get("conditions", []) if c["type"] == kind and c["status"] == "True"), None)

"""The Job of deploy/kubernetes/ on a real Kubernetes: the one-node test
cluster (cluster.py) applies it with kubectl as a user would (the url and
the image rendered, and use_auth off for mongo-java-server, which has no
users; the password put into the Secret with kubectl), its
controller makes the indexed pods, the kubelet runs them under containerd
and runc. Checked in the running containers: their network ending at the
cluster's bridge, what the kubelet applied of
the security context and the volumes, the writes of each pod into its own
database, Prometheus finding the pods through the API server with the
ServiceAccount and RBAC of deploy/prometheus/ and the watch's verdict over
the whole Job, a pod deleted and replaced mid-run, the Job deleted; and,
beside it in a namespace of its own, a Job whose memory limit is too small,
killed and restarted with the kubelet's backoff until its backoffLimit
fails it.

Every test of the cluster is in this file, so that one pytest-xdist worker
(--dist loadfile) brings the cluster up, once (conftest.cluster). The two
Jobs run at the same time, since their pods mostly wait (the first write
comes 60 s after the start)."""

import json
import os
import re
import subprocess
import time
import uuid

import pytest
import yaml

from dbstress_testing.cluster import BRIDGE, GATEWAY, NETWORK, NFT_TABLE, NODE
from dbstress_testing.cluster_job import (
    JOB,
    apply_job,
    container_status,
    dbstress_pid,
    job_condition,
    job_pods,
    mounts,
    pod_log,
    running_pods,
)
from dbstress_testing.kubernetes import quantity
from dbstress_testing.mongo_java_server import MongoJavaServer, need_mongo_java_server
from dbstress_testing.paths import ROOT, TOOLS_BIN
from dbstress_testing.cgroups import MemoryCgroup, cpu_limit
from dbstress_testing.waiting import wait_until
from dbstress_testing.processes import LiveProcess
from dbstress_testing.procfs import proc_status
from dbstress_testing.prometheus import DEPLOY, Prometheus
from dbstress_testing.watch import WATCH, fields

N = 3
UID = GID = 10001
LIMITED = "limit"  # the namespace of the Job whose limit is too small
TOO_SMALL = "20Mi"  # reached some 80 to 100 s in, after the first writes (test_pods_limit.py)
BACKOFF_LIMIT = 2
RECORD = "dbstress.acks"
RECORD_SIZE = 4096 + 8000 * 32  # db/ack_record.h
VERIFY = ROOT / "tools" / "dbstress-verify"
PROMETHEUS = os.environ.get("PROMETHEUS_UPSTREAM_BIN", str(TOOLS_BIN / "prometheus-upstream"))


@pytest.fixture(scope="module")
def jobs(cluster):
    """The Job of N instances in the default namespace and the one with
    too small a limit in LIMITED, each against a mongo-java-server of its
    own on the bridge's gateway; removed afterwards."""
    need_mongo_java_server()
    servers = []
    try:
        for _ in range(2):
            servers.append(MongoJavaServer(host=GATEWAY).start())
        main, limited = servers
        password = f"pw-{uuid.uuid4().hex[:12]}"
        apply_job(cluster, "default", main.uri(), password, N)
        apply_job(
            cluster,
            LIMITED,
            limited.uri(),
            password,
            1,
            memory=TOO_SMALL,
            backoff_limit=BACKOFF_LIMIT,
            acks_path=RECORD,
            scrape=False,
        )
        yield {"default": main, LIMITED: limited}
    finally:
        cluster.kubectl("delete", "namespace", LIMITED, "--ignore-not-found", "--timeout=60s", check=False)
        for kind in ("job", "configmap", "secret"):
            cluster.kubectl(
                "delete",
                kind,
                "-n",
                "default",
                "-l",
                "app.kubernetes.io/name=dbstress",
                "--ignore-not-found",
                "--timeout=60s",
                check=False,
            )
        for s in servers:
            s.close()


def test_the_controller_makes_the_indexed_pods(cluster, jobs):
    pods = running_pods(cluster, "default", N)
    assert sorted(pods) == list(range(N))
    prefix = NETWORK.rsplit(".", 2)[0] + "."
    for k, p in pods.items():
        assert p["metadata"]["name"].startswith(f"{JOB}-{k}-"), p["metadata"]["name"]
        assert p["spec"]["nodeName"] == NODE and p["status"]["podIP"].startswith(prefix), p["status"]


def test_the_pods_network_ends_at_the_bridge(cluster, jobs):
    """Read, not tried: a pod routes to the bridge's network alone, and the
    host forwards nothing into or out of the bridge."""
    for pod in running_pods(cluster, "default", N).values():
        pid = dbstress_pid(pod)
        routes = subprocess.run(
            ["nsenter", f"--net=/proc/{pid}/ns/net", "ip", "-j", "-4", "route"],
            capture_output=True,
            text=True,
            timeout=30,
            check=True,
        ).stdout
        assert [r["dst"] for r in json.loads(routes)] == [NETWORK], routes
    table = cluster_table()
    assert re.search(rf'hook forward .*\n\s*iifname "{BRIDGE}" drop\n\s*oifname "{BRIDGE}" drop', table), table


def cluster_table():
    run = subprocess.run(["nft", "list", "table", "inet", NFT_TABLE], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_the_kubelet_applied_the_security_context_and_volumes(cluster, jobs):
    for k, pod in running_pods(cluster, "default", N).items():
        pid = dbstress_pid(pod)
        st = proc_status(pid)
        assert st["Uid"].split() == [str(UID)] * 4 and st["Gid"].split() == [str(GID)] * 4, st
        assert str(GID) in st["Groups"].split(), st["Groups"]  # fsGroup, a supplementary group
        for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            assert int(st[cap], 16) == 0, (cap, st[cap])  # capabilities: drop ALL
        assert st["NoNewPrivs"] == "1", st  # allowPrivilegeEscalation: false
        assert st["Seccomp"] == "2", st  # RuntimeDefault: a filter
        # The minimal init is the container's first process, dbstress its child.
        parent = int(st["PPid"])
        assert open(f"/proc/{parent}/comm").read().strip() == "catatonit", parent
        assert proc_status(parent)["NSpid"].split()[-1] == "1", proc_status(parent)["NSpid"]

        m = mounts(pid)
        assert "ro" in m["/"][0], m["/"]  # readOnlyRootFilesystem
        opts, fs, super_opts = m["/run/dbstress"]
        assert fs == "tmpfs" and "rw" in opts and "size=1024k" in super_opts, m["/run/dbstress"]  # 1Mi
        opts, fs, _ = m["/etc/dbstress/secret"]
        assert fs == "tmpfs" and "ro" in opts, m["/etc/dbstress/secret"]  # a Secret lives in memory
        assert "ro" in m["/etc/dbstress/template"][0]
        assert not any(p.startswith("/var/run/secrets/kubernetes.io") for p in m), sorted(m)
        root = f"/proc/{pid}/root"
        secret = os.stat(f"{root}/etc/dbstress/secret/password")
        assert (secret.st_mode & 0o7777, secret.st_gid) == (0o440, GID), (oct(secret.st_mode), secret.st_gid)
        run_dir = os.stat(f"{root}/run/dbstress")
        assert run_dir.st_gid == GID, run_dir  # the emptyDir is the fsGroup's
        rendered = os.stat(f"{root}/run/dbstress/db.json")
        assert (rendered.st_uid, rendered.st_mode & 0o777) == (UID, 0o600)

        limits = pod["spec"]["containers"][0]["resources"]["limits"]
        assert MemoryCgroup(pid).limit == quantity(limits["memory"])
        assert cpu_limit(pid) == pytest.approx(quantity(limits["cpu"]))


def test_a_limit_too_small_is_enforced_and_the_pod_restarted_with_backoff(cluster, jobs, tmp_path):
    (pod,) = running_pods(cluster, LIMITED, 1).values()
    name = pod["metadata"]["name"]
    first = dbstress_pid(pod)
    assert MemoryCgroup(first).limit == quantity(TOO_SMALL)

    def restarted():
        p = job_pods(cluster, LIMITED).get(0)
        c = container_status(p) if p and p["status"].get("containerStatuses") else None
        return (p, c) if c and c["restartCount"] >= 1 and "running" in c["state"] else None

    pod, c = wait_until(restarted, 240, f"a restart of {name}", every=1)
    assert pod["metadata"]["name"] == name  # restarted in its pod (restartPolicy: OnFailure)
    killed = c["lastState"]["terminated"]
    assert (killed["reason"], killed["exitCode"]) == ("OOMKilled", 137), killed
    # (The kubelet restarts a container at once the first time; its back-off,
    # 10 s and doubling, comes before the next restarts: see the last test.)

    # The restart found the previous run's record in the emptyDir, moved it
    # aside, and its dbstress made a record of its own.
    second = dbstress_pid(pod)
    log = wait_until(
        lambda: (lambda t: t if "[Acks] recording" in t else None)(pod_log(cluster, pod)),
        60,
        "the record of the second run",
    )
    assert f"moved the previous run's record ./{RECORD} to ./{RECORD}.1 ({RECORD_SIZE} bytes)" in log, log[-3000:]
    workdir = f"/proc/{second}/root/run/dbstress"
    assert {n: os.stat(f"{workdir}/{n}").st_size for n in os.listdir(workdir) if n.startswith(RECORD)} == {
        RECORD: RECORD_SIZE,
        f"{RECORD}.1": RECORD_SIZE,
    }
    kept = tmp_path / f"{RECORD}.1"
    kept.write_bytes(open(f"{workdir}/{RECORD}.1", "rb").read())
    verify = subprocess.run(
        [str(VERIFY), str(kept), "--url", jobs[LIMITED].uri()], capture_output=True, text=True, timeout=60
    )
    assert verify.returncode == 0, verify.stdout + verify.stderr
    recorded = int(re.search(r"^acknowledged writes recorded: (\d+)$", verify.stdout, re.M).group(1))
    assert recorded > 0, verify.stdout


def test_each_pod_writes_into_its_own_database(cluster, jobs):
    server = jobs["default"]
    running_pods(cluster, "default", N)
    wanted = [f"loadtest_{k}" for k in range(N)]

    def written():
        with server.client() as c:
            return all(c[db].stress_table_test.count_documents({}) > 0 for db in wanted)

    wait_until(written, 150, f"documents in each of {wanted}", every=2)
    with server.client() as c:
        names = c.list_database_names()
        assert "loadtest" not in names, names
        doc = c["loadtest_0"].stress_table_test.find_one({"_id": 0})
    assert doc is not None and doc["data"] == b"a" * 18000


def prometheus_config(cluster, tmp_path):
    """deploy/prometheus/kubernetes.yml with its pod discovery pointed at the
    cluster's API server, as the ServiceAccount of rbac.yaml (applied as
    shipped) with a token of it."""
    cluster.kubectl("apply", "-f", DEPLOY / "rbac.yaml")
    token = tmp_path / "token"
    token.write_text(
        cluster.kubectl("create", "token", "prometheus-dbstress", "-n", "default", "--duration=1h").stdout.strip()
    )
    cfg = yaml.safe_load((DEPLOY / "kubernetes.yml").read_text())
    (job,) = cfg["scrape_configs"]
    (sd,) = job["kubernetes_sd_configs"]
    sd.update(
        api_server=cluster.server,
        authorization={"credentials_file": str(token)},
        tls_config={"ca_file": str(cluster.pki / "ca.crt")},
    )
    return cfg


def test_prometheus_finds_the_pods_and_the_watch_judges_the_job(cluster, jobs, tmp_path):
    pods = running_pods(cluster, "default", N)
    names = sorted(p["metadata"]["name"] for p in pods.values())
    prom = Prometheus(tmp_path, config=prometheus_config(cluster, tmp_path), binary=PROMETHEUS)
    try:
        up = prom.wait("up", lambda r: len(r) == N and all(x["value"][1] == "1" for x in r), timeout=60)
        assert sorted(r["metric"]["instance"] for r in up) == names
        assert all(
            r["metric"]["job"] == "dbstress-kubernetes" and r["metric"]["namespace"] == "default" for r in up
        ), up
        # The pod of the other Job, annotated not to be scraped, is left out.
        watcher = LiveProcess(
            [
                str(WATCH),
                "--prometheus",
                f"http://127.0.0.1:{prom.port}",
                "--plain",
                "--interval",
                "1",
                "--duration",
                "45",
                "--grace",
                "120",
                "--threshold",
                "failed<1",
                "--threshold",
                "p99<10s",
            ],
            tmp_path,
        )
        try:
            watcher.wait_for(rf" all instances={N} up={N} .* ok=[1-9]\d* ", stream="stdout", count=3, timeout=60)
            deleted = pods[N - 1]["metadata"]["name"]
            cluster.kubectl("delete", "pod", deleted, "-n", "default", "--wait=false")
            replaced = wait_until(
                lambda: (lambda p: p if p and p["metadata"]["name"] != deleted else None)(
                    job_pods(cluster, "default").get(N - 1)
                ),
                60,
                "the deleted pod's replacement",
            )
            new = replaced["metadata"]["name"]
            assert new.startswith(f"{JOB}-{N - 1}-") and new not in names, new
            assert watcher.proc.wait(timeout=90) == 0, watcher.stdout[-3000:] + watcher.stderr[-3000:]
        finally:
            watcher.kill()
    finally:
        prom.stop()
    out = watcher.stdout
    assert "verdict: PASSED: 2 of 2 thresholds held, exit status 0" in out, out[-3000:]
    assert "Traceback" not in watcher.stderr, watcher.stderr

    # The last round: the deleted pod down with its writes as last seen and
    # counted in the whole's, its replacement a new instance, up.
    lines = [ln for ln in out.splitlines() if " all instances=" in ln or " instance=" in ln]
    last_all = max(i for i, ln in enumerate(lines) if " all instances=" in ln)
    whole, rows = fields(lines[last_all]), [fields(ln) for ln in lines[last_all + 1 :]]
    by_name = {r["instance"]: r for r in rows}
    assert sorted(by_name) == sorted(names + [new]), sorted(by_name)
    assert (whole["instances"], whole["up"], whole["down"]) == (str(N + 1), str(N), "1"), lines[last_all]
    gone = by_name[deleted]
    assert gone["state"] == "down" and int(gone["last_seen_ok"]) > 0, gone
    assert by_name[new]["state"] == "up", by_name[new]
    assert int(whole["ok"]) == sum(int(r.get("ok", r.get("last_seen_ok", 0))) for r in rows), (whole, rows)
    totals = [int(fields(ln)["ok"]) for ln in lines if " all instances=" in ln]
    assert totals == sorted(totals), totals  # the deleted pod's writes never leave the totals


def test_deleting_the_job_stops_the_load_within_seconds(cluster, jobs):
    pods = running_pods(cluster, "default", N)
    pids = [dbstress_pid(p) for p in pods.values()]
    t0 = time.monotonic()
    # As job.yaml says to stop the load; the pods go with their Job.
    cluster.kubectl("delete", "job", JOB, "-n", "default", "--cascade=foreground", "--timeout=60s")
    elapsed = time.monotonic() - t0
    assert not job_pods(cluster, "default")
    assert not [pid for pid in pids if os.path.exists(f"/proc/{pid}")], pids
    # dbstress ends on SIGTERM under its init; as PID 1 it would ignore it
    # and be killed after the 30 s grace period.
    assert elapsed < 10, f"the Job's deletion took {elapsed:.1f} s"


def test_the_restarts_count_against_the_backoff_limit_until_the_job_fails(cluster, jobs):
    # (The Job of the test above: its second kill comes some 100 s after
    # its restart, while the tests between run.)
    failed = wait_until(lambda: job_condition(cluster, LIMITED, "Failed"), 240, "the Job's failure", every=2)
    assert failed["reason"] == "BackoffLimitExceeded", failed
    # The kubelet's word: the container started again after each kill, the
    # second time after a back-off.
    events = cluster.json("get", "events", "-n", LIMITED)["items"]
    count = lambda reason: sum(
        e.get("count") or (e.get("series") or {}).get("count") or 1 for e in events if e["reason"] == reason
    )
    assert count("Started") >= BACKOFF_LIMIT and count("BackOff") >= 1, [
        (e["reason"], e.get("count"), e["message"]) for e in events
    ]
    assert not [p for p in job_pods(cluster, LIMITED).values() if p["status"].get("phase") == "Running"]

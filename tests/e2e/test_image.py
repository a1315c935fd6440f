"""The container image built from the Dockerfile as it stands (by buildah,
its build stage's binary from the test build; see image_build.py) and run:
its entry, user and working directory as its own configuration gives them,
and the Kubernetes Job's container as deploy/kubernetes/ defines it. One
build a test run (image_build.built_image); the two writing containers run
at the same time, so their first write (60 s after the start) is waited for
once."""

import json
import os
from contextlib import ExitStack

import pytest
import yaml

from dbstress_testing.configs import mongo_config
from dbstress_testing.ferretdb import FerretDB
from dbstress_testing.image_build import TAG, built_image, need_image_tools, report_build
from dbstress_testing.paths import ROOT
from dbstress_testing.ports import free_port
from dbstress_testing.waiting import wait_until

K8S = ROOT / "deploy" / "kubernetes"
FIRST_WRITE = r"\[DBSet\] instance: 0$"


@pytest.fixture(scope="module")
def buildah(request):
    need_image_tools()
    with built_image(on_built=report_build(request)) as b:
        yield b


@pytest.fixture(scope="module")
def image(buildah):
    return TAG


@pytest.fixture(scope="module")
def config(buildah, image):
    return buildah.config(image)


def test_failed_start_up_as_the_image_user(buildah, image, config, tmp_path):
    cfg = tmp_path / "db.json"
    cfg.write_text(
        mongo_config(f"mongodb://127.0.0.1:{free_port()}/", server_selection_timeout=1000, connect_timeout=500)
    )
    uid, _, gid = config["User"].partition(":")
    os.chown(cfg, int(uid), int(gid or uid))
    cfg.chmod(0o400)  # readable by the image's user alone
    # The shell prints its ids and becomes the entry: the same process, so
    # the same credentials.
    argv = ["/bin/sh", "-c", 'id -u; id -g; exec "$@"', "sh", *config["Entrypoint"], *(config.get("Cmd") or [])]
    with buildah.container(image) as ctr:
        run = buildah.run(
            ctr, argv, config["User"], config["WorkingDir"], mounts=[(cfg, f"{config['WorkingDir']}/db.json", True)]
        )
    assert run.stdout.split() == ["10001", "10001"], run.stdout
    assert run.returncode == 2, run.stderr
    assert "[MongoDB] ping db fail: server selection error" in run.stderr  # it read the mounted file
    assert "panic: db init fail\n" in run.stderr


def k8s_docs(name):
    return list(yaml.safe_load_all((K8S / name).read_text()))


def job_container():
    job = next(d for d in k8s_docs("job.yaml") if d["kind"] == "Job")
    pod = job["spec"]["template"]["spec"]
    assert job["spec"]["completionMode"] == "Indexed"
    return pod, pod["containers"][0]


def pod_volumes(pod, container, root, edit_template, password):
    """Host directories for the container's volume mounts, filled as the
    kubelet fills them from the ConfigMap and Secret manifests (group
    fsGroup); returns (host, mountPath, readOnly) triples."""
    configmaps = {d["metadata"]["name"]: d for d in k8s_docs("configmap.yaml")}
    secrets = {d["metadata"]["name"]: d for d in k8s_docs("secret.yaml")}
    group = pod["securityContext"]["fsGroup"]
    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = []
    for m in container["volumeMounts"]:
        vol, host = volumes[m["name"]], root / m["name"]
        host.mkdir()
        os.chown(host, 0, group)
        if "emptyDir" in vol:
            host.chmod(0o2777)
        elif "configMap" in vol:
            src = configmaps[vol["configMap"]["name"]]
            for key, text in src["data"].items():
                (host / key).write_text(edit_template(text) if key == "db.json" else text)
                os.chown(host / key, 0, group)
                (host / key).chmod(vol["configMap"].get("defaultMode", 0o644))
        elif "secret" in vol:
            src = secrets[vol["secret"]["secretName"]]
            for key in src["stringData"]:
                (host / key).write_text(password)  # the placeholder would be refused
                os.chown(host / key, 0, group)
                (host / key).chmod(vol["secret"].get("defaultMode", 0o644))
        else:
            raise AssertionError(f"volume kind not handled here: {vol}")
        mounts.append((host, m["mountPath"], bool(m.get("readOnly"))))
    return mounts


INDEX = 2


@pytest.fixture(scope="module")
def writers(buildah, image, config, tmp_path_factory):
    """Two containers writing at the same time: the image's own entry with a
    mounted db.json against one server, and the Job's container as instance
    INDEX against another with a user and password."""
    with ExitStack() as stack:  # unwinds backwards: processes, containers, servers
        plain = FerretDB().start()
        stack.callback(plain.close)
        auth = FerretDB(user="stress_user", password="Pw-Zq8#kX!r2").start()
        stack.callback(auth.close)
        c1 = stack.enter_context(buildah.container(image))
        c2 = stack.enter_context(buildah.container(image))

        d = tmp_path_factory.mktemp("entry")
        cfg = d / "db.json"
        cfg.write_text(mongo_config(plain.uri(), server_selection_timeout=5000, connect_timeout=2000))
        cfg.chmod(0o444)
        entry = buildah.start(
            c1,
            [*config["Entrypoint"], *(config.get("Cmd") or [])],
            config["User"],
            config["WorkingDir"],
            d / "log",
            mounts=[(cfg, f"{config['WorkingDir']}/db.json", True)],
        )
        stack.callback(entry.stop)

        pod, container = job_container()
        template = {}

        def edit(text):
            # What this test changes: the server, its user, and the metrics
            # port (pods have a network each; these two share the host's).
            root = json.loads(text)
            root["mongo_db_cfg"].update(url=auth.uri(), user_name=auth.user)
            root["metrics_cfg"]["listen_addr"] = f"127.0.0.1:{free_port()}"
            template.update(root)
            return json.dumps(root)

        job_dir = tmp_path_factory.mktemp("job")
        mounts = pod_volumes(pod, container, job_dir, edit, auth.password)
        sc = pod["securityContext"]
        env = [(e["name"], e["value"]) for e in container.get("env", [])]
        env.append(("JOB_COMPLETION_INDEX", str(INDEX)))  # set by Kubernetes in an Indexed Job
        job = buildah.start(
            c2,
            [*container["command"], *container.get("args", [])],
            f"{sc['runAsUser']}:{sc['runAsGroup']}",
            container["workingDir"],
            job_dir / "log",
            env=env,
            mounts=mounts,
        )
        stack.callback(job.stop)
        workdir = next(host for host, inside, _ in mounts if inside == container["workingDir"])
        yield {"entry": (entry, plain), "job": (job, auth, template, workdir)}


def first_document(server, database, timeout=30):
    """Worker 0's document and the server's database names. The write's log
    line comes as the write begins, so the document is waited for, bounded."""
    with server.client() as c:
        doc = wait_until(lambda: c[database].stress_table_test.find_one({"_id": 0}), timeout, every=0.5)
        return doc, c.list_database_names()


def test_entry_writes_to_a_server_on_loopback(writers):
    proc, server = writers["entry"]
    proc.wait_for(r"init success", timeout=30)
    proc.wait_for(FIRST_WRITE, timeout=100)
    doc, _ = first_document(server, "stress")
    assert doc is not None and doc["data"] == b"a" * 18000, doc
    assert proc.stdout == ""


def test_job_container_renders_its_instance_and_writes(writers):
    proc, server, template, workdir = writers["job"]
    proc.wait_for(rf"^dbstress-instance: instance {INDEX} rendered \S*db\.json$", timeout=30)
    proc.wait_for(FIRST_WRITE, timeout=100)
    database = f"{template['mongo_db_cfg']['data_base']}_{INDEX}"
    doc, names = first_document(server, database)
    assert doc is not None and doc["data"] == b"a" * 18000, (database, names)
    assert template["mongo_db_cfg"]["data_base"] not in names, names
    # The rendered file is in the pod's memory volume, for the pod's user alone.
    pod, _ = job_container()
    rendered = workdir / "db.json"
    st = rendered.stat()
    assert (st.st_uid, st.st_mode & 0o777) == (pod["securityContext"]["runAsUser"], 0o600), (st.st_uid, oct(st.st_mode))
    cfg = json.loads(rendered.read_text())["mongo_db_cfg"]
    assert (cfg["data_base"], cfg["password"]) == (database, server.password)

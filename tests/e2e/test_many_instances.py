"""Many instances: the Kubernetes manifests for N of them, the entry script
that renders each instance's db.json, and three instances run from it at
once against one FerretDB, each on a database of its own."""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
import yaml

from dbstress_testing.doc_steps import repository_like, sh_blocks
from dbstress_testing.kubernetes import (
    ENTRY,
    K8S,
    entry_argv,
    manifests,
    quantity,
    render,
    shipped_template,
    template_of,
)
from dbstress_testing.paths import BINARY, ROOT
from dbstress_testing.ports import free_ports_in_a_row
from dbstress_testing.processes import LiveProcess

VALIDATOR = Path(os.environ.get("K8S_VALIDATE_PY", ROOT / ".tools" / "k8s-validate" / "bin" / "python"))
# An oldest and a newest API version the manifests are meant for.
API_VERSIONS = ["1.25.0", "1.37.0"]
ODD_PASSWORD = "p\u00e4ss \"w\u00f6rd\" \\ $(id) `id` 'x' ${HOME} %s\t{}#;&|*?"


def entry_defaults():
    """The template and password paths the entry script reads by default."""
    text = ENTRY.read_text()
    return (
        re.search(r'^DEFAULT_TEMPLATE = "(.+)"$', text, re.M).group(1),
        re.search(r'^DEFAULT_PASSWORD_FILE = "(.+)"$', text, re.M).group(1),
    )


@pytest.mark.parametrize("n", [1, 3, 5])
def test_manifests_for_n(n):
    m = manifests(n)
    job, cm, secret = m["Job"], m["ConfigMap"], m["Secret"]
    spec = job["spec"]
    assert spec["completionMode"] == "Indexed"
    assert spec["parallelism"] == spec["completions"] == n
    pod = spec["template"]
    (c,) = pod["spec"]["containers"]

    # The metrics port: in the template, on the container, in the annotations.
    tmpl = template_of(cm)
    host, _, port = tmpl["metrics_cfg"]["listen_addr"].rpartition(":")
    assert host == "0.0.0.0" and int(port) == 9464
    ports = {p["name"]: p for p in c["ports"]}
    assert ports["metrics"]["containerPort"] == 9464 and ports["metrics"].get("protocol", "TCP") == "TCP"
    ann = pod["metadata"]["annotations"]
    assert ann == {"prometheus.io/scrape": "true", "prometheus.io/port": "9464", "prometheus.io/path": "/metrics"}

    # The template: no password anywhere in the ConfigMap; the defaults that
    # bound a stall.
    cfg = tmpl["mongo_db_cfg"]
    assert "password" not in cfg and "password" not in json.dumps(cm["data"]).lower()
    assert cfg["url"] and cfg["data_base"]
    assert cfg["socket_timeout"] > 0 and cfg["max_pool_size"] > 0

    # The mounts give the entry script what it reads by default, and a
    # writable working directory that the image uses.
    template_path, password_path = entry_defaults()
    volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
    mounts = {mt["mountPath"]: volumes[mt["name"]] for mt in c["volumeMounts"]}
    tdir, tkey = template_path.rsplit("/", 1)
    pdir, pkey = password_path.rsplit("/", 1)
    assert mounts[tdir]["configMap"]["name"] == cm["metadata"]["name"] and tkey in cm["data"]
    assert mounts[pdir]["secret"]["secretName"] == secret["metadata"]["name"]
    assert pkey in secret.get("stringData", {}) or pkey in secret.get("data", {})
    assert "emptyDir" in mounts[c["workingDir"]]
    assert c["command"] == ["/usr/bin/dbstress-instance"]

    # The Secret's file is readable by the pod's group alone, which is the
    # pod's own group; the pod runs as a user other than root.
    sc = pod["spec"]["securityContext"]
    assert sc["runAsNonRoot"] is True and sc["runAsUser"] != 0
    assert sc["fsGroup"] == sc["runAsGroup"]
    assert mounts[pdir]["secret"]["defaultMode"] & 0o077 in (0o040, 0o000)
    assert mounts[pdir]["secret"]["defaultMode"] & 0o007 == 0

    # Resources: the request covers the healthy full-strength figures, the
    # memory limit the worst case of the template's settings during a stall:
    # 8000 queued writes of 36 KiB each and max_pool_size writes in the client
    # call at 97 KB each, over the 159.1 MB of full strength.
    res = c["resources"]
    assert quantity(res["requests"]["memory"]) >= 159.1e6
    assert quantity(res["requests"]["cpu"]) >= 382e-6 * 8000 / 60
    worst = 159.1e6 + 8000 * 36 * 1024 + cfg["max_pool_size"] * 97e3
    assert quantity(res["limits"]["memory"]) >= worst
    assert quantity(res["limits"]["cpu"]) >= quantity(res["requests"]["cpu"])


@pytest.mark.parametrize("n", [1, 5, 12])
def test_rendered_job_names_its_count_in_its_comment(n):
    job = render(n).split("---\n")[-1]
    assert f"# N is parallelism = completions ({n} here);" in job, job[:300]
    assert re.findall(r"^  (?:parallelism|completions): (\d+)$", job, re.M) == [str(n), str(n)]


def test_render_options_and_a_bad_count():
    docs = list(yaml.safe_load_all(render(2, "--image", "registry.example/dbstress:1.2")))
    job = next(d for d in docs if d["kind"] == "Job")
    assert job["spec"]["template"]["spec"]["containers"][0]["image"] == "registry.example/dbstress:1.2"
    kinds = [d["kind"] for d in yaml.safe_load_all(render(2, "--without-secret"))]
    assert sorted(kinds) == ["ConfigMap", "Job"], kinds
    for bad in ["0", "-1", "x"]:
        out = subprocess.run([sys.executable, str(K8S / "render.py"), bad], capture_output=True, text=True)
        assert out.returncode != 0 and out.stdout == "", bad


@pytest.mark.parametrize("version", API_VERSIONS)
def test_manifests_match_the_kubernetes_schema(tmp_path, version):
    if not VALIDATOR.exists():
        pytest.fail(f"{VALIDATOR} is missing: run scripts/setup.sh")
    good = tmp_path / "good.yaml"
    good.write_text(render(3))
    # The same with one misspelt field: the validator must refuse it, or it
    # proves nothing.
    bad = tmp_path / "bad.yaml"
    bad.write_text(render(3).replace("completionMode:", "completionMod:"))
    argv = [str(VALIDATOR), "-m", "kubernetes_validate", "--strict", "-k", version]
    ok = subprocess.run(argv + [str(good)], capture_output=True, text=True, timeout=120)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert len(re.findall(r"passed for resource", ok.stdout + ok.stderr)) == 3, ok.stdout + ok.stderr
    refused = subprocess.run(argv + [str(bad)], capture_output=True, text=True, timeout=120)
    assert refused.returncode != 0 and "completionMod" in refused.stdout + refused.stderr


def test_documented_validation_of_rendered_manifests_runs_as_written():
    if not VALIDATOR.exists():
        pytest.fail(f"{VALIDATOR} is missing: run scripts/setup.sh")
    (step,) = [b for b in sh_blocks("docs/running-many.md", "Kubernetes") if "kubernetes-validate" in b]
    run = subprocess.run(
        ["bash", "-o", "pipefail", "-c", step],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    passed = re.findall(r"^INFO - passed for resource (\S+) against", run.stdout + run.stderr, re.M)
    assert sorted(passed) == ["configmap/dbstress-template", "job/dbstress", "secret/dbstress-password"], run


# The entry script.


def run_entry(workdir, template, password_file, index, *extra):
    env = {k: v for k, v in os.environ.items() if k != "JOB_COMPLETION_INDEX"}
    if index is not None:
        env["JOB_COMPLETION_INDEX"] = str(index)
    return subprocess.run(
        entry_argv(template, password_file, workdir, *extra),
        env=env,
        capture_output=True,
        text=True,
        timeout=30,
    )


@pytest.fixture
def secret_file(tmp_path):
    p = tmp_path / "password"
    p.write_text(ODD_PASSWORD + "\n")  # as a file written with echo
    return p


def test_entry_renders_each_instance(tmp_path, secret_file):
    tmpl = shipped_template()
    tfile = tmp_path / "template.json"
    tfile.write_text(json.dumps(tmpl))
    for k in range(3):
        d = tmp_path / f"pod{k}"
        d.mkdir()
        if k == 2:  # a container restarted in place: an earlier file, readable by all
            (d / "db.json").write_text("old")
            os.chmod(d / "db.json", 0o644)
        run = run_entry(d, tfile, secret_file, k, "--render-only")
        assert run.returncode == 0, run.stderr
        assert os.listdir(d) == ["db.json"]
        st = os.stat(d / "db.json")
        assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.getuid()
        got = json.loads((d / "db.json").read_text(encoding="utf-8"))
        want = json.loads(json.dumps(tmpl))
        want["mongo_db_cfg"]["data_base"] = f"{tmpl['mongo_db_cfg']['data_base']}_{k}"
        want["mongo_db_cfg"]["password"] = ODD_PASSWORD
        assert got == want


def drop(key):
    def f(t):
        del t["mongo_db_cfg"][key]

    return f


def setkey(key, value):
    def f(t):
        t["mongo_db_cfg"][key] = value

    return f


@pytest.mark.parametrize(
    "change, index, password, message",
    [
        (drop("data_base"), 0, "pw", "lacks mongo_db_cfg.data_base"),
        (setkey("data_base", ""), 0, "pw", "lacks mongo_db_cfg.data_base"),
        (drop("url"), 0, "pw", "lacks mongo_db_cfg.url"),
        (setkey("url", 5), 0, "pw", "lacks mongo_db_cfg.url"),
        (lambda t: t.pop("mongo_db_cfg"), 0, "pw", "lacks the object mongo_db_cfg"),
        (setkey("password", "in-the-configmap"), 0, "pw", "holds mongo_db_cfg.password"),
        (setkey("Data_Base", "other"), 0, "pw", "mongo_db_cfg.Data_Base: write it as data_base"),
        ("not json {", 0, "pw", "is not JSON"),
        ("[1, 2]", 0, "pw", "is not a JSON object"),
        (None, None, "pw", "no instance index"),
        (None, "-1", "pw", "is not a whole number"),
        (None, "1x", "pw", "is not a whole number"),
        (None, 0, "replace-with-the-password\n", "still holds the placeholder"),
        (None, 0, "\n", "password file is empty"),
        (None, 0, b"\xff\xfe", "is not UTF-8"),
        (None, 0, None, "cannot read the password file"),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 40 else None,
)
def test_entry_refuses(tmp_path, change, index, password, message):
    tmpl = shipped_template()
    if isinstance(change, str):
        text = change
    else:
        if change:
            change(tmpl)
        text = json.dumps(tmpl)
    tfile = tmp_path / "template.json"
    tfile.write_text(text)
    pfile = tmp_path / "password"
    if isinstance(password, bytes):
        pfile.write_bytes(password)
    elif password is not None:
        pfile.write_text(password)
    out = tmp_path / "out"
    out.mkdir()
    run = run_entry(out, tfile, pfile, index)  # would run dbstress if it went through
    assert run.returncode == 1, run.stderr
    assert message in run.stderr and run.stderr.startswith("dbstress-instance: "), run.stderr
    assert os.listdir(out) == []


def test_entry_metrics_port_step(tmp_path, secret_file):
    tfile = tmp_path / "template.json"
    tfile.write_text(json.dumps(shipped_template()))
    for k in (0, 4):
        run = run_entry(tmp_path, tfile, secret_file, k, "--render-only", "--metrics-port-step", "10")
        assert run.returncode == 0, run.stderr
        assert json.loads((tmp_path / "db.json").read_text())["metrics_cfg"] == {
            "listen_addr": f"0.0.0.0:{9464 + 10 * k}"
        }
    bare = shipped_template()
    del bare["metrics_cfg"]
    tfile.write_text(json.dumps(bare))
    os.unlink(tmp_path / "db.json")
    run = run_entry(tmp_path, tfile, secret_file, 1, "--render-only", "--metrics-port-step", "10")
    assert run.returncode == 1 and "needs metrics_cfg.listen_addr" in run.stderr, run.stderr
    assert not (tmp_path / "db.json").exists()


def man_options(page):
    """{option: its text} of a manual page's OPTIONS section (scdoc)."""
    text = (ROOT / "docs" / "man" / page).read_text().split("# OPTIONS", 1)[1].split("\n# ", 1)[0]
    return {m[1]: " ".join(m[2].split()) for m in re.finditer(r"^\*(--[a-z-]+)\*[^\n]*\n((?:\t.*\n)+)", text, re.M)}


@pytest.mark.parametrize("option", ["--template", "--password-file", "--index", "--workdir", "--dbstress"])
def test_entry_help_gives_what_the_manual_page_gives(option):
    man = man_options("dbstress-instance.1.scd")[option]
    run = subprocess.run([sys.executable, str(ENTRY), "--help"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    # Each option's entry, its wrapped lines joined.
    entries = re.findall(r"^  (--[a-z-]+)(?: [A-Z]+)?(.*(?:\n {6,}.*)*)", run.stdout, re.M)
    told = " ".join(dict(entries)[option].split())
    # The default the page names, in the help's entry too.
    default = re.search(r"\(default:? ([^)]*)\)", man)
    assert default, man
    named = re.sub(r"\\(.)", r"\1", default[1]).replace("*", "")
    last = named.split(" ")[-1].strip("_")
    assert last.lower() in told.lower(), (told, man)
    assert len(told) > 20, told


def test_entry_makes_the_work_directory_or_says_why_not(tmp_path, secret_file):
    tfile = tmp_path / "template.json"
    tfile.write_text(json.dumps(shipped_template()))
    made = tmp_path / "a" / "b"
    run = run_entry(made, tfile, secret_file, 0, "--render-only")
    assert run.returncode == 0, run.stderr
    assert os.listdir(made) == ["db.json"] and stat.S_IMODE(os.stat(made).st_mode) == 0o700
    (tmp_path / "file").write_text("")
    run = run_entry(tmp_path / "file" / "run0", tfile, secret_file, 0, "--render-only")
    assert run.returncode == 1, run.stderr
    assert run.stderr == f"dbstress-instance: cannot make the work directory {tmp_path}/file/run0: Not a directory\n"


def test_entry_missing_template(tmp_path, secret_file):
    run = run_entry(tmp_path, tmp_path / "nothing.json", secret_file, 0)
    assert run.returncode == 1 and "cannot read the template" in run.stderr
    assert not (tmp_path / "db.json").exists()


# Three instances at once against one server.


def test_three_instances_one_server(tmp_path, secret_file, ferretdb):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    tmpl = shipped_template()
    cfg = tmpl["mongo_db_cfg"]
    # One connection each: FerretDB here carries about 10 such writes a second
    # in all, fewer than three instances make after 60 s, so writes queue; with
    # one connection an instance's writes still reach the server in the
    # workers' order, and what has landed is an unbroken run of keys from 0.
    cfg.update(url=ferretdb.uri(), data_base="many", use_auth=False, server_selection_timeout=5000, max_pool_size=1)
    procs = []
    try:
        # One template for all, as on one host: the metrics ports spread by index.
        base_port = free_ports_in_a_row(3)
        tmpl["metrics_cfg"] = {"listen_addr": f"127.0.0.1:{base_port}"}
        tfile = tmp_path / "template.json"
        tfile.write_text(json.dumps(tmpl))
        for k in range(3):
            d = tmp_path / f"pod{k}"
            d.mkdir()
            argv = [
                "env",
                f"JOB_COMPLETION_INDEX={k}",
                *entry_argv(tfile, secret_file, d, "--dbstress", BINARY, "--metrics-port-step", 1),
            ]
            procs.append(LiveProcess(argv, d))
        started = time.monotonic()
        for k, p in enumerate(procs):
            p.wait_for(rf"instance {k} rendered", timeout=30)
            p.wait_for(r"\[DBInit\] MongoDB init success: ", timeout=30)
        # The first writes come 60 s after the start, then one worker more every 100 ms.
        while time.monotonic() - started < 80:
            assert all(p.alive() for p in procs)
            time.sleep(1)
    finally:
        for p in procs:
            p.kill()
    time.sleep(2)  # the write each instance had on the wire when it was killed

    with ferretdb.client() as c:
        names = set(c.list_database_names())
        assert {"many_0", "many_1", "many_2"} <= names and "many" not in names, names
        for k, p in enumerate(procs):
            docs = list(c[f"many_{k}"].stress_table_test.find({}, {"data": 0}))
            ids = sorted(d["_id"] for d in docs)
            assert len(ids) >= 40, (k, len(ids))
            assert ids == list(range(len(ids))), (k, ids[:5], ids[-5:])
            # Each key was written once, by this instance alone: a second writer
            # of the same database would have moved update_time past insert_time.
            assert all(d["update_time"] == d["insert_time"] for d in docs), k
            logged = [int(i) for i in re.findall(r"\[DBSet\] instance: (\d+)$", p.stderr, re.M)]
            assert len(logged) == len(set(logged)) and set(ids) <= set(logged), k
            assert "set fail" not in p.stdout, p.stdout[-500:]
            rendered = tmp_path / f"pod{k}" / "db.json"
            assert stat.S_IMODE(os.stat(rendered).st_mode) == 0o600
            assert json.loads(rendered.read_text())["metrics_cfg"]["listen_addr"] == f"127.0.0.1:{base_port + k}"


# The one-host example of docs/running-many.md, as it is written.


def test_one_host_example_as_written(tmp_path, mongo_java_server):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    start, watch = sh_blocks("docs/running-many.md", "Several processes on one host")
    # What this test is for: a binary given by a relative path, from a work
    # directory that the instance makes.
    assert "--dbstress build/dbstress" in start and "--workdir run$k" in start, start
    assert "mkdir" not in start, start
    here = repository_like(tmp_path / "host", "deploy", "tools")
    # The template the page asks for: the server, a database, the endpoint
    # (at a free port here, so the watch's ports move with it).
    base = free_ports_in_a_row(3)
    (here / "template.json").write_text(
        json.dumps(
            {
                "mongo_db_cfg": {
                    "url": mongo_java_server.uri(),
                    "data_base": "onehost",
                    "heart_beat_interval": -1,
                    "max_pool_size": 10,
                },
                "metrics_cfg": {"listen_addr": f"127.0.0.1:{base}"},
            }
        )
    )
    watch = re.sub(r"127\.0\.0\.1:946([4-6])", lambda m: f"127.0.0.1:{base + int(m[1]) - 4}", watch)
    assert watch.count(f"127.0.0.1:{base + 2}") == 1, watch

    # The instances stay in the shell's process group, ended as one after.
    shell = subprocess.Popen(
        ["bash", "-c", start + "wait\n"],
        cwd=here,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        summary = here / "summary.json"
        seen = subprocess.run(
            ["bash", "-c", watch.strip() + f" --plain --interval 1 --duration 12 --summary-json {summary}"],
            cwd=here,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
        )
        alive = shell.poll() is None
    finally:
        os.killpg(shell.pid, signal.SIGKILL)
        told = shell.communicate(timeout=10)[0].decode(errors="replace")
    assert alive, told
    for k in range(3):
        assert f"dbstress-instance: instance {k} rendered run{k}/db.json" in told, told
        assert f"[Metrics] listening on 127.0.0.1:{base + k}, GET /metrics" in told, told
        rendered = here / f"run{k}" / "db.json"
        assert stat.S_IMODE(os.stat(rendered).st_mode) == 0o600
        assert json.loads(rendered.read_text())["mongo_db_cfg"]["data_base"] == f"onehost_{k}"
    assert "cannot run" not in told and "cannot write" not in told, told
    # The watch saw the three as one run, each ramping; 12 s are before
    # any worker's first write (a period after its start), so there is
    # nothing to judge yet, and the watch says so.
    assert seen.returncode == 2 and "not judged: no write was seen in the" in seen.stdout, (
        seen.stdout[-2000:] + seen.stderr[-2000:]
    )
    doc = json.loads(summary.read_text())
    instances = {i["name"]: i for i in doc["per_instance"]}
    assert sorted(instances) == [f"127.0.0.1:{base + k}" for k in range(3)], sorted(instances)
    for name, i in instances.items():
        assert i["down_s"] == 0 and i["figures"]["workers_started"] >= 20, (name, i)
    assert sorted(p.name for p in here.glob("run1.*")) == ["run1.csv", "run1.html", "run1.png"]

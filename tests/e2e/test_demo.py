"""The demo as a user runs it, in an 80-column terminal (tmux): its set-up
finds everything there and does nothing, dbstress runs against
mongo-java-server with the db.json made from examples/db.json, the live
view shows the ramp, and Ctrl-C stops everything and leaves the log and
the report. And the README's steps against a deployment, through to a run
that the watch it suggests sees."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from dbstress_testing.doc_steps import repository_like, sh_blocks
from dbstress_testing.paths import BINARY, ROOT
from dbstress_testing.ports import free_port
from dbstress_testing.processes import assert_init_fail
from dbstress_testing.waiting import wait_until

DEMO_OUT = re.compile(r"its log in (/tmp/dbstress-demo-\w+)/dbstress\.log$", re.M)


def test_demo_reaches_the_live_view_and_stops_at_ctrl_c(tmux, tmp_path):
    err, rc = tmp_path / "demo.err", tmp_path / "rc"
    demo = shlex.join(["bash", str(ROOT / "scripts/demo.sh"), "--no-build"])
    tmux.start_terminal("demo", f"{demo} 2>{shlex.quote(str(err))}; echo $? >{shlex.quote(str(rc))}; sleep 60")

    def ramp_shown():
        screen = tmux("capture-pane", "-p", "-t", "demo").stdout
        return screen if re.search(r"ramp\b.*\b\d+/8000\b", screen) else None

    try:
        screen = wait_until(ramp_shown, 120, "the live view's ramp", every=0.2)
        tmux("send-keys", "-t", "demo", "C-c")
        wait_until(lambda: rc.exists() and rc.read_text().strip(), 60, "the demo's end", every=0.2)
        told = err.read_text()
        out = Path(DEMO_OUT.search(told)[1])
        log = (out / "dbstress.log").read_text()
        left = sorted(p.name for p in out.iterdir())
    finally:
        if not rc.exists():
            tmux("send-keys", "-t", "demo", "C-c")
            time.sleep(5)
        named = DEMO_OUT.search(err.read_text()) if err.exists() else None
        if named:
            shutil.rmtree(named[1], ignore_errors=True)
    assert all(len(r) <= 80 for r in screen.splitlines()), screen
    # Everything was there: the set-up said nothing before the demo did.
    assert told.startswith("demo: mongo-java-server (in memory) on 127.0.0.1:"), told
    port = re.search(r"on 127\.0\.0\.1:(\d+), dbstress in ", told)[1]
    metrics = re.search(r"metrics on http://127\.0\.0\.1:(\d+)/metrics", told)[1]
    # The db.json of the demo: the server's url, no credential, the endpoint.
    assert f"[DBInit] MongoDB init success: mongodb://127.0.0.1:{port}/\n" in log, log
    assert f"[Metrics] listening on 127.0.0.1:{metrics}, GET /metrics\n" in log, log
    assert rc.read_text().strip() == "130", told
    assert left == ["dbstress.log", "report.csv", "report.html", "report.png"], left
    assert f"demo: report: {out}/report.png, {out}/report.html, {out}/report.csv" in told, told


# The README's steps against a deployment, as they are written.

README_SECTION = "Using it against your deployment"


def test_readme_steps_end_in_a_watched_run(tmp_path, mongo_java_server):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    steps, watch = sh_blocks("README.md", README_SECTION)
    lines = [ln.split("#")[0].strip() for ln in steps.splitlines()]
    # The set-up and the build are the test command's own stages; the
    # binary they made stands for build/dbstress.
    assert lines[0].startswith("bash scripts/setup.sh demo") and lines[1].startswith("cmake "), lines
    copy, check, run = lines[2:]
    assert copy == "mkdir run && cp examples/db.json run/" and run == "cd run && ../build/dbstress", lines
    assert check == "tools/dbstress-config check run/db.json", lines
    here = repository_like(tmp_path / "repo", "examples", "tools")
    subprocess.run(["bash", "-c", copy], cwd=here, check=True, timeout=10)

    # "then edit run/db.json": the url and database, as the comment says;
    # and the endpoint's port, since tests share the machine, with the
    # watch's address to match.
    cfg = json.loads((here / "run" / "db.json").read_text())
    assert cfg["metrics_cfg"] == {"listen_addr": "127.0.0.1:9464"}, cfg
    port = free_port()
    cfg["mongo_db_cfg"].update(url=mongo_java_server.uri(), data_base="readme")
    cfg["metrics_cfg"]["listen_addr"] = f"127.0.0.1:{port}"
    (here / "run" / "db.json").write_text(json.dumps(cfg))
    checked = subprocess.run(
        ["bash", "-c", check], cwd=here, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
    watch = watch.split("#")[0].strip()
    assert watch == "tools/dbstress-watch http://127.0.0.1:9464/metrics", watch
    watch = watch.replace(":9464/", f":{port}/")

    log = tmp_path / "dbstress.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(
            ["bash", "-c", run],
            cwd=here,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    try:
        summary = tmp_path / "summary.json"
        # A worker's first write comes a period (60 s) after its start: the
        # watch sees writes once it has watched past that.
        seen = subprocess.run(
            ["bash", "-c", f"{watch} --plain --interval 1 --duration 72 --summary-json {summary}"],
            cwd=here,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=150,
        )
        alive = proc.poll() is None
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
    told = log.read_text(errors="replace")
    assert alive, told
    assert f"[DBInit] MongoDB init success: {mongo_java_server.uri()}\n" in told, told
    assert f"[Metrics] listening on 127.0.0.1:{port}, GET /metrics\n" in told, told
    assert seen.returncode == 0, seen.stdout[-2000:] + seen.stderr[-2000:]
    run_figures = json.loads(summary.read_text())["phases"]["run"]
    assert run_figures["workers_started"] >= 600 and run_figures["seconds"] >= 70, run_figures
    assert run_figures["writes"] >= 50 and run_figures["failed"] == 0, run_figures


def test_example_with_authentication_against_a_server_without_users(dbstress, mongo_java_server):
    """What the README says of use_auth true against a server that has no
    users, and the start-up error the configuration page lists for it."""
    cfg = json.loads((ROOT / "examples" / "db.json").read_text())
    cfg["mongo_db_cfg"].update(url=mongo_java_server.uri(), use_auth=True, user_name="stress", password="change-me")
    cfg["metrics_cfg"]["listen_addr"] = f"127.0.0.1:{free_port()}"
    dbstress.write_config(json.dumps(cfg))
    run = dbstress.run(timeout=60)
    refusal = "no such command: 'saslStart'"
    assert_init_fail(
        run,
        [
            r"dbConf: dbConf &\{0x[0-9a-f]+\}",
            re.escape(f"[MongoDB] ping db fail: {refusal}"),
            re.escape(f"[DBInit] MongoDB connect fail: {refusal}"),
        ],
    )
    assert f"`ping db fail: {refusal}`" in " ".join((ROOT / "README.md").read_text().split())
    assert f"| `[MongoDB] ping db fail: {refusal}` |" in (ROOT / "docs" / "configuration.md").read_text()

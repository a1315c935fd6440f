"""The demo as a user runs it, in an 80-column terminal (tmux): its set-up
finds everything there and does nothing, dbstress runs against
mongo-java-server with the db.json made from examples/db.json, the live
view shows the ramp, and Ctrl-C stops everything and leaves the log and
the report."""

import re
import shlex
import shutil
import time
from pathlib import Path

from dbstress_testing.paths import ROOT
from dbstress_testing.waiting import wait_until

DEMO_OUT = re.compile(r"its log in (/tmp/dbstress-demo-\w+)/dbstress\.log$", re.M)


def test_demo_reaches_the_live_view_and_stops_at_ctrl_c(tmux, tmp_path):
    err, rc = tmp_path / "demo.err", tmp_path / "rc"
    demo = shlex.join(["bash", str(ROOT / "scripts/demo.sh"), "--no-build"])
    tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "demo",
         f"{demo} 2>{shlex.quote(str(err))}; echo $? >{shlex.quote(str(rc))}; sleep 60")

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

#!/usr/bin/env bash
# The demo: sets up what it uses (scripts/setup.sh demo), builds dbstress,
# starts a local MongoDB server on a free port of 127.0.0.1, writes a db.json
# for it in a temporary directory (examples/db.json with the server's url,
# without authentication, and with the metrics endpoint on, on another free
# port) and runs dbstress there in the
# background, its output going to a log file. In the foreground,
# dbstress-watch shows the run live. Ctrl-C stops everything and leaves the
# log and the watcher's report behind.
#
#   bash scripts/demo.sh [--server mongo-java-server|ferretdb] [--no-build]
#
# The server is mongo-java-server (in memory) unless told otherwise: it carries
# dbstress's full strength, 8000 workers at about 133 writes/s. FerretDB on
# SQLite is the slow-server case: its writes slow down as the table grows.
# --no-build runs the dbstress already in build/ without building it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

server=mongo-java-server
build=yes
usage() { echo "usage: bash scripts/demo.sh [--server mongo-java-server|ferretdb] [--no-build]" >&2; exit 2; }
while (($#)); do
  case $1 in
    --server) (($# >= 2)) || usage; server=$2; shift 2 ;;
    --server=*) server=${1#--server=}; shift ;;
    --no-build) build=no; shift ;;
    *) usage ;;
  esac
done
case $server in mongo-java-server|ferretdb) ;; *) usage ;; esac

if [ "$server" = ferretdb ]; then
  bash scripts/setup.sh demo ferretdb
else
  bash scripts/setup.sh demo
fi
if [ "$build" = yes ]; then
  # build/ is the default preset's: one configuration, whichever of the demo,
  # the test command or an editor made it first.
  cmake --preset default >/dev/null
  cmake --build --preset default --target dbstress
fi

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
out=$(mktemp -d /tmp/dbstress-demo-XXXXXX)
log=$out/dbstress.log
port=$(free_port)
metrics_port=$(free_port)
if [ "$server" = ferretdb ]; then
  server_name="FerretDB (SQLite)"
  "$root/.tools/bin/ferretdb" --handler=sqlite --sqlite-url="file:$work/" --state-dir="$work" \
    --listen-addr="127.0.0.1:$port" --telemetry=disable --debug-addr=- --log-level=ERROR \
    >"$work/server.log" 2>&1 &
else
  server_name="mongo-java-server (in memory)"
  "$root/.tools/bin/mongo-java-server" 127.0.0.1 "$port" memory >"$work/server.log" 2>&1 &
fi
server_pid=$!
dbstress_pid=
cleanup() {
  [ -z "$dbstress_pid" ] || kill "$dbstress_pid" 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  echo "demo: dbstress's log: $log" >&2
  ls "$out"/report.png >/dev/null 2>&1 && echo "demo: report: $out/report.png, $out/report.html, $out/report.csv" >&2
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "demo: $server_name did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

# examples/db.json, with only what this server asks for changed.
/usr/bin/python3 - "$root/examples/db.json" "$work/db.json" "mongodb://127.0.0.1:$port/" \
  "127.0.0.1:$metrics_port" <<'PY'
import json, sys
example, out, url, listen_addr = sys.argv[1:]
with open(example, encoding="utf-8") as f:
    cfg = json.load(f)
cfg["mongo_db_cfg"].update(url=url, use_auth=False)
cfg["metrics_cfg"] = {"listen_addr": listen_addr}
with open(out, "w", encoding="utf-8") as f:
    json.dump(cfg, f, indent=2)
    f.write("\n")
PY
(cd "$work" && exec "$root/build/dbstress") >"$log" 2>&1 &
dbstress_pid=$!
echo "demo: $server_name on 127.0.0.1:$port, dbstress in $work, its log in $log" >&2
echo "demo: metrics on http://127.0.0.1:$metrics_port/metrics (Ctrl-C stops everything)" >&2
"$root/tools/dbstress-watch" "http://127.0.0.1:$metrics_port/metrics" --pid "$dbstress_pid" \
  --report "$out/report" || true
if ! kill -0 "$dbstress_pid" 2>/dev/null; then
  echo "demo: dbstress has ended; the end of its log:" >&2
  tail -n 5 "$log" >&2
fi

#!/usr/bin/env bash
# The demo: sets up, builds dbstress, starts a local FerretDB on a free port
# of 127.0.0.1, writes a db.json for it in a temporary directory and runs
# dbstress there in the foreground. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

work=$(mktemp -d)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$root/.tools/bin/ferretdb" --handler=sqlite --sqlite-url="file:$work/" --state-dir="$work" \
  --listen-addr="127.0.0.1:$port" --telemetry=disable --debug-addr=- --log-level=ERROR \
  >"$work/ferretdb.log" 2>&1 &
ferret_pid=$!
cleanup() { kill "$ferret_pid" 2>/dev/null || true; wait "$ferret_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

cat >"$work/db.json" <<JSON
{
  "mongo_db_cfg": {
    "url": "mongodb://127.0.0.1:$port/",
    "data_base": "loadtest",
    "use_auth": false,
    "auth_source": "",
    "auth_mechanism": "",
    "user_name": "",
    "password": "",
    "connect_timeout": 5000,
    "socket_timeout": -1,
    "server_selection_timeout": -1,
    "heart_beat_interval": -1,
    "min_pool_size": 0,
    "max_pool_size": 100
  }
}
JSON
echo "demo: FerretDB on 127.0.0.1:$port, dbstress in $work (Ctrl-C stops)" >&2
cd "$work"
"$root/build/dbstress" || true

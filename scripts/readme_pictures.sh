#!/usr/bin/env bash
# Makes the README's pictures from a running dbstress's metrics endpoint:
# docs/live-view.png (the live view in an 80-column tmux pane, captured
# near the end) and docs/report.png (dbstress-watch's report).
#   bash scripts/readme_pictures.sh http://127.0.0.1:PORT/metrics [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
url=${1:?usage: readme_pictures.sh URL [SECONDS]}
seconds=${2:-300}
tmp=$(mktemp -d)
sock=dbstress-pictures-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$tmp"' EXIT
# The pane's command is a shell's line: the paths in it are quoted for it.
watch=$(printf '%q ' "$root/tools/dbstress-watch" "$url" --duration "$seconds" --report "$tmp/report")
tmux -L "$sock" new-session -d -x 80 -y 12 -s pictures \
  "$watch; echo \$? >$(printf '%q' "$tmp/done"); sleep 30"
sleep "$((seconds - 2))"
tmux -L "$sock" capture-pane -p -e -t pictures >"$tmp/live.txt"
/usr/bin/python3 scripts/terminal_png.py "$tmp/live.txt" docs/live-view.png
for _ in $(seq 60); do [ -f "$tmp/done" ] && break; sleep 1; done
cp "$tmp/report.png" docs/report.png
echo "docs/live-view.png and docs/report.png made from $url" >&2

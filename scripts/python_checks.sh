#!/usr/bin/env bash
# Checks Python files with Debian's flake8 (the faults pyflakes finds and
# pycodestyle's style, .flake8) and black (the formatting, pyproject.toml):
# a finding, or a file black would change, fails the run, named with its
# line (flake8) or its file (black; `black FILE` formats it).
#
#   bash scripts/python_checks.sh            every tracked Python file
#   bash scripts/python_checks.sh FILE...    those files
#   bash scripts/python_checks.sh --list     prints the tracked Python files
#
# The tracked Python files are the *.py files and the programs without an
# extension whose first line names python (tools/dbstress-watch,
# tools/dbstress-verify, deploy/kubernetes/dbstress-instance). Both tools
# are given their configuration by name, so that a file outside the tree
# is checked as the tree's own are.
set -euo pipefail
cd "$(dirname "$0")/.."

tracked() {
  local f
  while IFS= read -r -d '' f; do
    case $f in
      *.py) printf '%s\n' "$f" ;;
      *) [ -f "$f" ] && [ ! -L "$f" ] && head -n 1 -- "$f" | grep -q '^#!.*python' && printf '%s\n' "$f" ;;
    esac
  done < <(git ls-files -z)
  return 0
}

if [ "${1:-}" = --list ]; then
  (($# == 1)) || { echo "usage: bash scripts/python_checks.sh [--list | FILE...]" >&2; exit 2; }
  tracked
  exit 0
fi
files=("$@")
((${#files[@]})) || mapfile -t files < <(tracked)
for tool in flake8 black; do
  command -v "$tool" >/dev/null || { echo "python_checks: $tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
rc=0
flake8 --config .flake8 -- "${files[@]}" || rc=1
black --config pyproject.toml --check -- "${files[@]}" || rc=1
exit $rc

#!/usr/bin/env bash
# Makes a clean Debian 12 root as a tarball, the base of the container
# image and the system the packages are installed on in the tests: minbase
# (essential packages and apt) with the CA certificates, made by mmdebstrap
# from Debian's archive, no image registry involved.
#
#   bash scripts/debian_base.sh [TARBALL]     # default .tools/debian-12-minbase.tar
#
# Prints the tarball's path. An existing tarball is kept, so one set-up or
# CI run makes it once; remove it to make it anew.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-$PWD/.tools/debian-12-minbase.tar}
if [ -s "$out" ]; then
  echo "$out"
  exit 0
fi
command -v mmdebstrap >/dev/null || { echo "debian_base: mmdebstrap is not installed (scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
# Made beside the tarball under a name of this run's own, then moved into
# place, so that two runs at once never write one file.
tmp=$out.part.$$
trap 'rm -f "$tmp"' EXIT
# The same archive areas a Debian 12 system has by default.
mmdebstrap --quiet --variant=minbase --include=ca-certificates --format=tar bookworm "$tmp" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main" </dev/null >&2
mv "$tmp" "$out"
echo "$out"

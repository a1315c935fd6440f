#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the unit and
# in-process tests (ctest) and the end-to-end tests (pytest, with Debian's
# Python, /usr/bin/python3, whose pymongo and mockupdb the set-up installs).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j2

/usr/bin/python3 -m pytest -ra tests/e2e

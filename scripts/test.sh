#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the unit and
# in-process tests (ctest), the same under AddressSanitizer with
# UndefinedBehaviorSanitizer and the concurrent parts under ThreadSanitizer,
# a bounded run of the configuration fuzzer, and the end-to-end tests
# (pytest, with Debian's Python, /usr/bin/python3, whose pymongo and mockupdb
# the set-up installs), which include packing build/ into the two Debian
# packages, installing them on a clean Debian 12 root (as root: chroot), and
# checking the container image and the Kubernetes manifests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j2

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBSTRESS_SANITIZE=address
cmake --build build-asan --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2

# libmongoc is not instrumented, so ThreadSanitizer runs over our own
# concurrent parts: the logger, the fair gate, the task runtime, the
# launcher with its workers, the metrics registry and endpoint, and the heap
# watch.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBSTRESS_SANITIZE=thread
cmake --build build-tsan --target unit_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j2 \
  -R '^(Logger|Printer|FairGate|Task[A-Za-z]*|ThreadSleep|Stress[A-Za-z]*|MetricsText|MetricsServer|HeapWatch)\.'

bash scripts/fuzz.sh 60

/usr/bin/python3 -m pytest -ra tests/e2e

#!/usr/bin/env bash
# Sets up what is missing, checks the C++ formatting (clang-format) and the
# Python files (flake8, black), builds and runs every test and check: the
# unit and in-process tests (ctest), the same under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the concurrent parts under ThreadSanitizer
# in a clang build that also runs clang's thread-safety analysis (every
# build with warnings as errors, each a preset of CMakePresets.json); a
# build of every target with CMake's default generator (Unix Makefiles); a
# bounded run of the two fuzzers (configuration, endpoint request);
# clang-tidy over every C++ source; the Python unit tests (the companion
# tools', and the check of the tests' imports); and the end-to-end tests
# (pytest, with Debian's Python, /usr/bin/python3, whose pymongo and
# mockupdb the set-up installs), which include packing build/ into the two
# Debian packages, installing them on a clean Debian 12 root (as root:
# chroot), building the container image with buildah and running it (the
# image's size is printed), and checking the Kubernetes manifests. The
# end-to-end tests need only the default build, so they run alongside the
# unit tests, the sanitizer builds, the fuzzers and clang-tidy (their output
# is shown when they end). At the end, and when a stage fails, it prints how
# long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_names=()
stage_seconds=()
stage_started=0
current=
begin() {
  end_stage
  current=$1
  stage_started=$SECONDS
}
end_stage() {
  if [ -n "$current" ]; then
    stage_names+=("$current")
    stage_seconds+=($((SECONDS - stage_started)))
    current=
  fi
}
e2e_pid=
cluster_pid=
stop_e2e() {
  # Interrupted as by Ctrl-C, so that pytest ends its fixtures' servers.
  [ -n "$e2e_pid" ] && kill -0 "$e2e_pid" 2>/dev/null || return 0
  kill -INT -- "-$e2e_pid" 2>/dev/null || true
  local _
  for _ in $(seq 60); do kill -0 "$e2e_pid" 2>/dev/null || return 0; sleep 1; done
  kill -KILL -- "-$e2e_pid" 2>/dev/null || true
}
report() {
  local rc=$?
  local failed=$current
  end_stage
  stop_e2e
  [ -z "$cluster_pid" ] || kill -- "$cluster_pid" 2>/dev/null || true
  echo
  echo "test.sh: stage times"
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-34s %5d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  printf '  %-34s %5d s\n' "all" "$SECONDS"
  [ "$rc" -eq 0 ] || echo "test.sh: failed in: $failed (exit status $rc)"
}
trap report EXIT

begin "set-up"
# All but the one-node cluster's build, which goes on beside the C++ builds
# (its Go build takes a few minutes cold); the cluster's tests wait for it
# (on .tools/kubernetes.lock, which it holds while it builds).
SETUP_CLUSTER_LATER=1 bash scripts/setup.sh
cluster_log=$(mktemp)
bash scripts/setup.sh cluster >"$cluster_log" 2>&1 </dev/null &
cluster_pid=$!
cluster_started=$SECONDS

begin "format check"
# Every tracked C and C++ file as clang-format-14 leaves it (.clang-format):
# one it would change fails the run, named with the first line it would
# change.
git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

begin "Python checks"
# Every tracked Python file, the programs without an extension too, through
# flake8 (.flake8) and black (pyproject.toml): a finding, or a file black
# would change, fails the run, named.
bash scripts/python_checks.sh

# The three builds (plain, AddressSanitizer, ThreadSanitizer) go through
# ccache, so that another clone's test run on the machine, or a run after a
# small change, compiles only what changed. Paths are taken relative to
# the clone, so one clone's objects serve another's. (Precompiled headers
# would keep ccache from caching the test files, so they are off here.)
cached=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  cached=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
          -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON)
fi

# Each build is a preset of CMakePresets.json, so that `cmake --preset X`
# (or an editor) makes exactly what this run makes.
begin "build"
cmake --preset default "${cached[@]}"
cmake --build --preset default
# Four files at a time (pytest-xdist): they mostly wait, on a server or on
# the binary's sleep. Each worker takes ports from a range of its own
# (tests/lib/dbstress_testing/ports.py). In a process group of its own, so
# that a failure elsewhere can stop it whole, and with SIGINT not ignored (as
# a background job's would be), so that it ends cleanly.
e2e_log=$(mktemp)
e2e_started=$SECONDS
setsid env --default-signal=INT bash -c '
  started=$SECONDS
  rc=0
  /usr/bin/python3 -m pytest -ra -n 4 --dist loadfile --durations=15 tests/e2e || rc=$?
  echo $((SECONDS - started)) >"$0.seconds"
  exit $rc' "$e2e_log" >"$e2e_log" 2>&1 </dev/null &
e2e_pid=$!

begin "unit tests"
ctest --preset default

begin "AddressSanitizer build"
cmake --preset asan "${cached[@]}"
cmake --build --preset asan
begin "AddressSanitizer tests"
ctest --preset asan

# libmongoc is not instrumented, so ThreadSanitizer runs over our own
# concurrent parts: the logger, the fair gate, the task runtime, the
# launcher with its workers, the metrics registry and endpoint, and the heap
# watch.
begin "ThreadSanitizer build"
cmake --preset tsan "${cached[@]}"
cmake --build --preset tsan
# Those tests, a program of their own, carry the ctest label "concurrent"
# (CMakeLists.txt), which the preset selects.
begin "ThreadSanitizer tests"
ctest --preset tsan

# CMake's default generator, Unix Makefiles, as the README's plain
# `cmake -S . -B build` uses it: every target, the manual pages included,
# must build with it as with Ninja. Into a tree of its own, with the default
# preset's settings, so that ccache has compiled it all already.
begin "Unix Makefiles build"
cmake -S . -B build-make -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBSTRESS_WERROR=ON \
  "${cached[@]}" >/dev/null
cmake --build build-make -j "$(nproc)" >/dev/null
test -s build-make/man/dbstress.1.gz

begin "fuzzing"
bash scripts/fuzz.sh 60

begin "clang-tidy"
# Every C++ source the build knows, with the checks of .clang-tidy (db/ and
# tests/ adjust them there); a finding fails the run. The tidy preset only
# configures (clang, every target, the fuzz target too) for its
# compile_commands.json.
cmake --preset tidy >/dev/null
tidy_log=$(mktemp)
if ! run-clang-tidy-14 -p build-tidy -quiet -j "$(nproc)" >"$tidy_log" 2>&1; then
  # The findings (the warnings count lines and the commands left out).
  sed 's/\x1b\[[0-9;]*m//g' "$tidy_log" | grep -v -E '^(clang-tidy-14 |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter|Running clang-tidy)'
  rm -f "$tidy_log"
  exit 1
fi
rm -f "$tidy_log"

# The companion tools' unit tests, the check that no test or benchmark
# imports a test module or conftest.py or changes the import path, and the
# Python checks' own.
begin "Python unit tests"
/usr/bin/python3 -m pytest -ra tests/unit

begin "waiting for the cluster's build"
cluster_rc=0
wait "$cluster_pid" || cluster_rc=$?
cluster_pid=
cat "$cluster_log"
rm -f "$cluster_log"
stage_names+=("cluster's build (alongside)")
stage_seconds+=("$((SECONDS - cluster_started))")
[ "$cluster_rc" -eq 0 ] || exit "$cluster_rc"

begin "waiting for the end-to-end tests"
e2e_rc=0
wait "$e2e_pid" || e2e_rc=$?
e2e_pid=
end_stage
cat "$e2e_log"
stage_names+=("end-to-end tests (alongside)")
stage_seconds+=("$(cat "$e2e_log.seconds" 2>/dev/null || echo $((SECONDS - e2e_started)))")
rm -f "$e2e_log" "$e2e_log.seconds"
if [ "$e2e_rc" -ne 0 ]; then
  current="end-to-end tests"
  exit "$e2e_rc"
fi

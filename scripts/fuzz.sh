#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side for a
# bounded time: the configuration decoder (config_fuzz) and the metrics
# endpoint's request exchange (http_fuzz).
#
#   scripts/fuzz.sh [seconds] [workers] [target...]
#
# seconds: how long each target fuzzes (default 60); workers: parallel
# fuzzing processes of each target (default 1); targets: config, http (default
# both). Seeds are read from fuzz/corpus/TARGET/ and never changed; inputs the
# fuzzer finds go to build-fuzz/corpus/TARGET/, crashing inputs to
# fuzz/artifacts/ (named after the target). Each target's output goes to
# build-fuzz/TARGET.log, its last lines are shown when it ends; the script
# fails when either target does.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
workers=${2:-1}
shift $(($# < 2 ? $# : 2))
targets=("$@")
((${#targets[@]})) || targets=(config http)
build=build-fuzz

# The fuzz preset (CMakePresets.json): clang, with the fuzz targets and
# everything they link instrumented.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/%/_fuzz}"

mkdir -p fuzz/artifacts
cat >"$build/config.dict" <<'EOF'
"mongo_db_cfg"
"url"
"data_base"
"use_auth"
"auth_source"
"auth_mechanism"
"user_name"
"password"
"connect_timeout"
"socket_timeout"
"server_selection_timeout"
"heart_beat_interval"
"min_pool_size"
"max_pool_size"
"metrics_cfg"
"listen_addr"
"acks_cfg"
"path"
"MONGO_DB_CFG"
"\xc5\xbf"
"\xe2\x84\xaa"
"\\u017f"
"\\u212a"
"\\uD83D\\uDE00"
"\\uD800"
"\\uDC00"
"\\u0000"
"\xef\xbb\xbf"
"\xff"
"true"
"false"
"null"
"-0"
"1e3"
"1.5"
"-9223372036854775808"
"9223372036854775808"
"18446744073709551615"
"18446744073709551616"
EOF
cat >"$build/http.dict" <<'EOF'
"GET"
"HEAD"
"POST"
"OPTIONS"
"CONNECT"
" HTTP/1.1\x0d\x0a"
" HTTP/1.0\x0d\x0a"
" HTTP/2.0\x0d\x0a"
"\x0d\x0a"
"\x0d\x0a\x0d\x0a"
"/metrics"
"http://"
"HTTPS://"
"127.0.0.1:9464"
"[::1]"
"?"
"%6d"
"%2F"
"%"
"*"
"Host: "
"Content-Length: "
"Transfer-Encoding: chunked"
"Connection: keep-alive"
"Expect: 100-continue"
"Upgrade: h2c"
":"
" "
"\x09"
"\x00"
"\x7f"
"\xff"
"0"
"18446744073709551616"
EOF

pids=()
trap '((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null' INT TERM
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  args=(-max_total_time="$secs" -artifact_prefix="fuzz/artifacts/$t-" -dict="$build/$t.dict"
        -print_final_stats=1)
  if ((workers > 1)); then
    args+=(-fork="$workers")
  fi
  "$build/${t}_fuzz" "${args[@]}" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/$t.log" 2>&1 &
  pids+=($!)
done
rc=0
for i in "${!targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== ${targets[$i]}_fuzz: exit status $status (log: $build/${targets[$i]}.log)"
  grep -E '^(stat::|#[0-9]+ +(DONE|INITED))|oom/timeout/crash|INFO: (fuzzed|exiting)|ERROR|invariant broken|Test unit written|SUMMARY' \
    "$build/${targets[$i]}.log" | tail -n 8 || true
  ((status == 0)) || rc=$status
done
exit "$rc"

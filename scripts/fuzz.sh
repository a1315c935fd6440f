#!/usr/bin/env bash
# Builds the configuration decoder's libFuzzer target with clang and runs it
# for a bounded time.
#
#   scripts/fuzz.sh [seconds] [workers]
#
# seconds: how long to fuzz (default 60); workers: parallel fuzzing processes
# (default 1). Seeds are read from fuzz/corpus/ and never changed; inputs the
# fuzzer finds go to build-fuzz/corpus/, crashing inputs to fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
workers=${2:-1}
build=build-fuzz

# The fuzz preset (CMakePresets.json): clang, with the fuzz targets and
# everything they link instrumented.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p fuzz/artifacts "$build/corpus"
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

args=(-max_total_time="$secs" -artifact_prefix=fuzz/artifacts/ -dict="$build/config.dict" -print_final_stats=1)
if ((workers > 1)); then
  args+=(-fork="$workers")
fi
exec "$build/config_fuzz" "${args[@]}" "$build/corpus" fuzz/corpus

#!/usr/bin/env bash
# Fuzzes the quantized routing plan with libFuzzer under AddressSanitizer and
# UBSan for a bounded time (seconds: first argument or FUZZ_SECONDS, default
# 60). Needs clang++-14 and its runtime (Debian: clang-14, libclang-rt-14-dev).
# The corpus is kept in the build directory between runs; a crashing input is
# written to $B/fuzz/artifacts/ and the script exits non-zero.
set -u
cd "$(dirname "$0")/.."
root=$PWD
B=${MIVRA_BUILD_DIR:-$root/build}
seconds=${1:-${FUZZ_SECONDS:-60}}
CXX=${FUZZ_CXX:-clang++-14}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found (apt-get install clang-14 libclang-rt-14-dev)"; exit 1
fi
mkdir -p "$B/fuzz/corpus" "$B/fuzz/artifacts"
"$CXX" -std=c++17 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I src -o "$B/fuzz/fuzz_routing_plan" \
  tests/fuzz/fuzz_routing_plan.cpp src/catboost/routing_plan.cpp || { echo "fuzz: build failed"; exit 1; }
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$B/fuzz/fuzz_routing_plan" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$B/fuzz/artifacts/" "$B/fuzz/corpus" 2>"$B/fuzz/fuzz.log"
rc=$?
grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|Done)|^#[0-9]+ *DONE' "$B/fuzz/fuzz.log"
if [ $rc -ne 0 ]; then
  grep -E 'ERROR|invariant|expected failure|Test unit written' -A20 "$B/fuzz/fuzz.log" | head -60
  echo "fuzz: FAILED (log: $B/fuzz/fuzz.log)"; exit 1
fi
echo "fuzz: no crash in ${seconds}s"

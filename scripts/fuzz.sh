#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a fixed number of runs, starting from its seed corpus in
# tests/fuzz/corpus/. New inputs go to a scratch corpus under build/fuzz/, never
# into the tree; a crash leaves its input in build/fuzz/artifacts/ and fails the run.
#
#   scripts/fuzz.sh                       CI size: FUZZ_RUNS runs per target (default 4000)
#   FUZZ_RUNS=-1 FUZZ_TIME=600 scripts/fuzz.sh
#                                         a long local run: ten minutes per target
#   scripts/fuzz.sh fuzz_intel_hex        only the targets named
#
# FUZZ_JOBS runs that many targets at once (default 1). Each run starts from the
# seeds alone; FUZZ_KEEP=1 starts from the scratch corpus the last run left.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${FUZZ_RUNS:-4000}
time_limit=${FUZZ_TIME:-0}
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

echo "=== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target halcy-fuzzers >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzzers.txt"
fi

mkdir -p "$build/artifacts" "$build/corpus" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local target=$1
  local seeds=tests/fuzz/corpus/${target#fuzz_}
  local scratch=$build/corpus/$target
  local log=$build/logs/$target.log
  [ "${FUZZ_KEEP:-0}" = 1 ] || rm -rf "$scratch"
  mkdir -p "$scratch"
  # Leaks are looked for once, at exit, not after every input: hidsim keeps
  # every handle it ever gave out, so each input would look like a leak and
  # cost a full leak scan.
  local args=(-runs="$runs" -seed=1 -max_len=2048 -timeout=20 -rss_limit_mb=4096 -detect_leaks=0
              -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  [ "$time_limit" != 0 ] && args+=(-max_total_time="$time_limit")
  if "$build/tests/fuzz/$target" "${args[@]}" "$scratch" "$seeds" >"$log" 2>&1; then
    local done_line
    done_line=$(grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units)' "$log" | tr '\n' ' ')
    local cov
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
    echo "fuzz: $target ok: ${done_line}${cov}"
  else
    echo "fuzz: $target FAILED, log $log; input:"
    ls "$build/artifacts/$target-"* 2>/dev/null || true
    tail -40 "$log"
    return 1
  fi
}

echo "=== fuzz: ${#targets[@]} targets, runs=$runs time=$time_limit"
status=0
pids=()
for target in "${targets[@]}"; do
  if [ "$jobs" -gt 1 ]; then
    run_one "$target" & pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
  else
    run_one "$target" || status=1
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status

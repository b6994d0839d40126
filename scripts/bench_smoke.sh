#!/usr/bin/env bash
# A short run of every benchmark (seconds), so that they keep building and
# working. It checks that each ran and printed its figures, nothing about speed.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(BENCH_REQUESTS=200 BENCH_IDLE_SECONDS=1 BENCH_LATENCY_US=100 BENCH_PAUSE_MS=20 \
  BENCH_REPEAT=2 BENCH_MIN_TIME=0.01 BENCH_ROUNDS=1 BENCH_PARALLEL_SECONDS=0.2 scripts/bench.sh)
echo "$out"
for line in '^echo +\[unpinned\] load:' '^service +\[one CPU\] load:' '^service +\[two CPUs\] load:' \
            'flashed=yes' 'committed=yes' '^during_flash corvo_key:' '^parallel: .*replies=ok' \
            '^stop: idle_ms=' 'BM_RescanDevices' 'BM_InfoList113' '^idle:' '^\| idle'; do
  if ! grep -qE "$line" <<<"$out"; then
    echo "bench smoke: missing output: $line" >&2
    exit 1
  fi
done
echo "bench smoke: every benchmark ran"

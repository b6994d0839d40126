#!/usr/bin/env bash
# Wake-ups of an idle halcy-openrgb and of the service beside it: the
# service with three emulated keyboards, the bridge connected to it, no
# OpenRGB client, nothing plugged or unplugged. Counts every thread's context
# switches (/proc/PID/task/*/status) over SECONDS, beside a floor measured in
# the same run: a process that sleeps one second at a time, the bound itself.
#
#   tests/openrgb/idle_wakeups.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: idle_wakeups.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
work=$(mktemp -d /tmp/halcy-idle-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

switches() {  # every thread's voluntary and involuntary switches
  local total=0 n
  for status in /proc/"$1"/task/*/status; do
    n=$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$status" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}

HALCY_PIPE=$work/halcy_pipe HALCY_STATE_DIR=$work/state HIDSIM_DEVICES=alto,basso,corvo \
  LD_PRELOAD=$build/sim/libhidsim.so "$build/src/service/Halcy_Tovi-Service" >/dev/null 2>&1 &
pids+=($!)
service=$!
for _ in $(seq 100); do [ -S "$work/halcy_pipe" ] && break; sleep 0.05; done
"$build/openrgb/halcy-openrgb" --listen 127.0.0.1:0 --socket "$work/halcy_pipe" \
  --profiles "$work/profiles" 2>/dev/null &
pids+=($!)
bridge=$!
python3 -c 'import time
while True: time.sleep(1)' &
pids+=($!)
floor=$!
sleep 3  # start-up done: the first list, the watch taken up

declare -A before
for pid in "$service" "$bridge" "$floor"; do before[$pid]=$(switches "$pid"); done
sleep "$seconds"
for name in service bridge floor; do
  pid=${!name}
  after=$(switches "$pid")
  awk -v name="$name" -v d=$((after - ${before[$pid]})) -v s="$seconds" \
    'BEGIN { printf "%-8s %6d wake-ups in %d s: %.2f a second\n", name, d, s, d / s }'
done

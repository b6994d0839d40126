#!/usr/bin/env bash
# The demonstration: builds everything, runs the real service program in the
# foreground against three emulated keyboards (Alto, Basso, Corvo; hidsim
# preloaded in place of the system hidapi), drives it with halcyctl, and
# stops it the way systemd would, with SIGTERM. `halcyctl show` draws the
# three keyboards before and after the changes; the pictures of the last are
# also written as SVG to build/default/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

build=build/default
service=$build/src/service/Halcy_Tovi-Service
halcyctl=$build/client/halcyctl
hidsim=$build/sim/libhidsim.so
firmware=sim/alto/sample_firmware.hex
for file in "$service" "$halcyctl" "$hidsim" "$firmware"; do
  [ -e "$file" ] || { echo "demo: $file is missing" >&2; exit 1; }
done

# The socket lives in a directory of its own; nothing is installed.
run=$(mktemp -d)
export HALCY_PIPE=$run/halcy_pipe
# Remembered lighting stays in the demonstration's own directory too.
export HALCY_STATE_DIR=$run/state
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

echo
echo "=== starting $service (foreground, emulated keyboards)"
HIDSIM_DEVICES=alto,basso,corvo LD_PRELOAD=$PWD/$hidsim "$service" &
service_pid=$!

for _ in $(seq 100); do
  "$halcyctl" version >/dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { echo "demo: the service ended early" >&2; exit 1; }
  sleep 0.1
done

step() {
  echo
  echo "\$ halcyctl $*"
  "$halcyctl" "$@"
}

pictures=$build/demo
mkdir -p "$pictures"

step version
step list
step identify alto

echo
echo "=== before: what the service keeps for each keyboard"
step show alto
step show basso
step show corvo

step keys corvo
step key alto Escape ff0000
step key alto 49 ffff00
step all basso 000040
step key basso A 00ff00
step key basso F1 ff8000
step commit basso
step all corvo 202020
step key corvo Escape ff0000
step key corvo "Left Shift" 00ff00
step key corvo Space 0000ff
step effect corvo Tab pulse ff00ff
step flash alto "$firmware"
step --json list

echo
echo "=== after"
for model in alto basso corvo; do
  step show $model
  step show $model --svg "$pictures/show-$model.svg"
done

echo
echo "=== stopping the service (SIGTERM)"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
echo "=== the service stopped with exit status $status"
[ "$status" -eq 0 ]

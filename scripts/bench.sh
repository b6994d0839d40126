#!/usr/bin/env bash
# Runs every benchmark of BENCHMARKS.md and prints its table: each figure
# beside its floor, measured in the same run, and the ratio of the two.
#
#   scripts/bench.sh            the full run (about two minutes, 60 s of it idle)
#   scripts/bench_smoke.sh      the same programs, small (seconds)
#
# Sizes: BENCH_REQUESTS (round trips per client), BENCH_IDLE_SECONDS,
# BENCH_LATENCY_US (per HID call), BENCH_PAUSE_MS (firmware pause),
# BENCH_REPEAT (commits), BENCH_MIN_TIME (Google Benchmark seconds per case),
# BENCH_ROUNDS (round-trip rounds, each against the echo server and the service),
# BENCH_PARALLEL_SECONDS (each run of the parallel-keyboards figure),
# BENCH_CPUS (the two CPUs of the pinned round trips, "0 1").
set -euo pipefail
cd "$(dirname "$0")/.."

requests=${BENCH_REQUESTS:-20000}
idle_seconds=${BENCH_IDLE_SECONDS:-60}
latency_us=${BENCH_LATENCY_US:-1000}
pause_ms=${BENCH_PAUSE_MS:-2000}
repeat=${BENCH_REPEAT:-20}
min_time=${BENCH_MIN_TIME:-0.5}
rounds=${BENCH_ROUNDS:-3}
parallel_seconds=${BENCH_PARALLEL_SECONDS:-3}
read -r cpu_a cpu_b <<<"${BENCH_CPUS:-0 1}"
preset=default
bin=build/$preset
bench=$bin/tests/bench

echo "=== bench: build ($preset)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 4 --target Halcy_Tovi-Service hidsim-shared halcyctl \
  halcy_load halcy_echo_server halcy_device_bench halcy_parallel_bench halcy_scan_bench >/dev/null

work=$(mktemp -d /tmp/halcy-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The production binary, the system hidapi swapped for hidsim with three
# emulated keyboards that answer at once.
# start_service SOCKET [PLACEMENT...]: PLACEMENT is a command prefix such as
# "taskset -c 0".
start_service() {
  local socket=$1
  shift
  HALCY_PIPE=$socket HALCY_STATE_DIR=$work/state-$(basename "$socket") \
    LD_PRELOAD=$bin/sim/libhidsim.so HIDSIM_DEVICES=alto,basso,corvo \
    "$@" "$bin/src/service/Halcy_Tovi-Service" >"$work/service-$(basename "$socket").log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 100); do
    if [ "$("$bin/client/halcyctl" --socket "$socket" list 2>/dev/null | grep -c '^0x')" = 3 ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "bench: the service did not list three keyboards" >&2
  return 1
}
start_echo() {
  local socket=$1
  shift
  "$@" "$bench/halcy_echo_server" "$socket" &
  echo_pid=$!
  pids+=("$echo_pid")
  for _ in $(seq 100); do [ -S "$socket" ] && return 0; sleep 0.05; done
  return 1
}
field() { sed -n "s/.*[ :]$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# The ratio of two figures, "-" when the floor is zero.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# CPU time of every thread of the process so far, in nanoseconds.
# Without scheduler statistics, clock ticks from /proc/PID/stat.
cpu_ns() {
  if ls /proc/"$1"/task/*/schedstat >/dev/null 2>&1; then
    cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'
  else
    awk -v k="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1e9 / k }' "/proc/$1/stat"
  fi
}

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "machine: nproc=$(nproc) cpu=\"$cpu_model\" kernel=$(uname -r) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""

rows=()
# Figure, measured, floor, ratio, goal, command.
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | \`$6\` |"); }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# round_trip NAME "SERVER PLACEMENT" "CLIENT PLACEMENT" CLIENTS...: the service
# and the echo server both started with the server placement, the load tool
# run with the client's.
round_trip() {
  local name=$1 server_at=$2 client_at=$3 tag
  shift 3
  tag=$(tr -c 'a-z0-9' _ <<<"$name")
  # shellcheck disable=SC2086 # a placement is words
  start_echo "$work/echo-$tag" $server_at
  # shellcheck disable=SC2086
  start_service "$work/pipe-$tag" $server_at
  for clients in "$@"; do
    echo_lines=(); svc_lines=()
    # Rounds alternate between the two servers, so that a busy moment of the
    # machine falls on both.
    for _ in $(seq "$rounds"); do
      # shellcheck disable=SC2086
      echo_lines+=("$($client_at "$bench/halcy_load" --socket "$work/echo-$tag" --clients "$clients" \
        --requests "$requests")")
      # shellcheck disable=SC2086
      svc_lines+=("$($client_at "$bench/halcy_load" --socket "$work/pipe-$tag" --clients "$clients" \
        --requests "$requests" --require-keyboards yes)")
      echo "echo    [$name] ${echo_lines[-1]}"
      echo "service [$name] ${svc_lines[-1]}"
    done
    for f in p50_us p99_us rps; do
      s=$(for l in "${svc_lines[@]}"; do field $f "$l"; done | median)
      e=$(for l in "${echo_lines[@]}"; do field $f "$l"; done | median)
      goal=-
      [ $f = p50_us ] && goal="<= 1.1"
      [ $f = p99_us ] && goal="<= 1.5"
      row "round trip, $name, $clients client(s), $f" "$s" "$e (echo server)" "$(ratio "$s" "$e")" \
        "$goal" "${server_at:+service: $server_at; }${client_at:+load: $client_at }halcy_load --clients $clients"
    done
  done
  kill -TERM "$service_pid" "$echo_pid" 2>/dev/null || true
  wait "$service_pid" "$echo_pid" 2>/dev/null || true
}

echo "=== bench: request round trip ($requests per client, median of $rounds rounds)"
round_trip "unpinned" "" "" 1 4
round_trip "one CPU" "taskset -c $cpu_a" "taskset -c $cpu_a" 1
round_trip "two CPUs" "taskset -c $cpu_a" "taskset -c $cpu_b" 1

echo "=== bench: other clients during an Alto flash (${latency_us} us per HID call)"
during=$("$bench/halcy_parallel_bench" flash --latency-us "$latency_us" --pause-ms "$pause_ms")
echo "$during"
for what in version corvo_key; do
  l=$(grep "^during_flash $what:" <<<"$during")
  for p in p50 p99; do
    goal=-
    [ $p = p99 ] && goal="<= 2"
    row "$what request during a flash, ${p}_us" "$(field ${p}_us "$l")" \
      "$(field no_flash_${p}_us "$l") (no flash)" "$(field ratio_$p "$l")" "$goal" \
      "halcy_parallel_bench flash"
  done
done

echo "=== bench: four clients on three keyboards (${latency_us} us per HID call)"
parallel=$("$bench/halcy_parallel_bench" parallel --latency-us "$latency_us" \
  --seconds "$parallel_seconds")
echo "$parallel"
row "4 clients on 3 keyboards, requests/s" "$(field rps "$parallel")" \
  "$(field floor_rps "$parallel") (sum of each keyboard alone)" "$(field ratio "$parallel")" \
  ">= 0.9" "halcy_parallel_bench parallel"

echo "=== bench: SIGTERM to exit"
# stop_ms PID: milliseconds from SIGTERM until the process has ended.
stop_ms() {
  local t0 t1
  t0=$(date +%s%N)
  kill -TERM "$1"
  wait "$1" 2>/dev/null || true
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'
}
start_service "$work/pipe-stop-idle"
sleep 0.5
idle_stop=$(stop_ms "$service_pid")
start_service "$work/pipe-stop-load"
"$bench/halcy_load" --socket "$work/pipe-stop-load" --clients 4 --requests 100000000 \
  >/dev/null 2>&1 &
load_pid=$!
pids+=("$load_pid")
sleep 0.5
load_stop=$(stop_ms "$service_pid")
wait "$load_pid" 2>/dev/null || true
echo "stop: idle_ms=$idle_stop under_load_ms=$load_stop"
row "SIGTERM to exit, idle, ms" "$idle_stop" - - "<= 100 ms" "scripts/bench.sh (stop)"
row "SIGTERM to exit, 4 clients at work, ms" "$load_stop" - - - "scripts/bench.sh (stop)"

echo "=== bench: firmware flash and Basso commit (${latency_us} us per HID call)"
flash=$("$bench/halcy_device_bench" flash --latency-us "$latency_us" --pause-ms "$pause_ms")
echo "$flash"
row "firmware flash, wall s" "$(field wall_s "$flash")" \
  "$(field floor_s "$flash") measured; $(field nominal_floor_s "$flash") nominal" \
  "$(field ratio "$flash") measured; $(field ratio_nominal "$flash") nominal" "<= 1.02" \
  "halcy_device_bench flash"
row "firmware flash, CPU s" "$(field cpu_s "$flash")" "$(field wall_s "$flash") (wall)" \
  "$(field cpu_share "$flash")" "< 0.05" "halcy_device_bench flash"
commit=$("$bench/halcy_device_bench" commit --latency-us "$latency_us" --repeat "$repeat")
echo "$commit"
row "Basso commit, wall ms (median of $repeat)" "$(field wall_ms "$commit")" \
  "$(field floor_ms "$commit") measured; $(field nominal_floor_ms "$commit") nominal" \
  "$(field ratio "$commit") measured; $(field ratio_nominal "$commit") nominal" "<= 1.05" \
  "halcy_device_bench commit"

echo "=== bench: scan and lists (Google Benchmark)"
# One run, each case repeated, its floor just before it; the table takes the
# medians.
"$bench/halcy_scan_bench" --benchmark_min_time="$min_time" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/scan.csv" --benchmark_out_format=csv 2>/dev/null | grep -E '^BM_.*median'
ns() { awk -F, -v name="\"$1_median\"" '$1 == name { printf "%.0f", $3 }' "$work/scan.csv"; }
row "RescanDevices, 3 keyboards among 500 interfaces, ns" "$(ns BM_RescanDevices)" \
  "$(ns BM_RescanFloorEnumerate) (the scan's enumerations alone)" \
  "$(ratio "$(ns BM_RescanDevices)" "$(ns BM_RescanFloorEnumerate)")" - "halcy_scan_bench"
row "first scan, opening the 3 keyboards, ns" "$(ns BM_FirstScan/iterations:2000)" \
  "$(ns BM_RescanFloorEnumerate) (the scan's enumerations alone)" \
  "$(ratio "$(ns BM_FirstScan/iterations:2000)" "$(ns BM_RescanFloorEnumerate)")" - "halcy_scan_bench"
row "device info list, 113 keyboards, ns" "$(ns BM_InfoList113)" \
  "$(ns BM_InfoListFloorServiceVersion) (service version reply)" \
  "$(ratio "$(ns BM_InfoList113)" "$(ns BM_InfoListFloorServiceVersion)")" - "halcy_scan_bench"

echo "=== bench: idle for ${idle_seconds} s"
start_echo "$work/echo-idle"
start_service "$work/halcy_pipe_idle"
sleep 1
svc_rss0=$(rss_kib "$service_pid"); svc_cpu0=$(cpu_ns "$service_pid")
echo_rss0=$(rss_kib "$echo_pid"); echo_cpu0=$(cpu_ns "$echo_pid")
sleep "$idle_seconds"
svc_rss=$(rss_kib "$service_pid"); svc_cpu=$(( $(cpu_ns "$service_pid") - svc_cpu0 ))
echo_rss=$(rss_kib "$echo_pid"); echo_cpu=$(( $(cpu_ns "$echo_pid") - echo_cpu0 ))
svc_cpu_s=$(awk -v t="$svc_cpu" 'BEGIN { printf "%.5f", t / 1e9 }')
echo_cpu_s=$(awk -v t="$echo_cpu" 'BEGIN { printf "%.5f", t / 1e9 }')
echo "idle: service rss_kib=$svc_rss (at start $svc_rss0) cpu_s=$svc_cpu_s; echo server rss_kib=$echo_rss cpu_s=$echo_cpu_s"
row "idle ${idle_seconds} s, resident KiB" "$svc_rss" "$echo_rss (echo server)" \
  "$(ratio "$svc_rss" "$echo_rss"); $(ratio "$svc_rss" 8192) of the goal" "< 8192 KiB" \
  "scripts/bench.sh (idle)"
row "idle ${idle_seconds} s, CPU s" "$svc_cpu_s" "$echo_cpu_s (echo server)" \
  "$(ratio "$svc_cpu_s" "$echo_cpu_s"); $(ratio "$svc_cpu_s" 0.05) of the goal" "< 0.05 s" \
  "scripts/bench.sh (idle)"

echo
echo "| Figure | Measured | Floor (same run) | Ratio | Goal (ratio) | Program |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"

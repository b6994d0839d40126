#!/usr/bin/env bash
# Builds the ThreadSanitizer preset and runs the tests in which threads meet:
# the registry (requests against rescans), the pipe server with a thread per
# client and a queue per keyboard, the firmware file read on a thread of its
# own, idle connections giving way, the hot-plug events, and the soak, which drives the server, the registry and rescans on
# plugs and unplugs together with four clients. Any report fails the run.
#
#   scripts/tsan.sh                    CI size
#   HALCY_SOAK_PLUGS=2000 scripts/tsan.sh   a longer soak under TSan
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(registry_tests hot_plug_watcher_tests pipe_server_tests soak_tests regression_tests openrgb_tests)
pattern='^(DeviceRegistryTest|PipeServerTest|ParallelServing|ClientFile|IdleConnection|SlotBounds|HangingFile|HotPlug|Soak|DeviceIdWrap|GoneKeyboard|ListWatch|HubLanes|HubThread)'

echo "=== tsan: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${targets[@]}" >/dev/null

export HALCY_SOAK_PLUGS=${HALCY_SOAK_PLUGS:-1500}
export HALCY_SOAK_REQUESTS=${HALCY_SOAK_REQUESTS:-200}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66"
echo "=== tsan: tests matching $pattern (soak: $HALCY_SOAK_PLUGS hot-plug events)"
log=build/tsan/tsan-tests.log
if ! ctest --preset tsan -R "$pattern" --output-on-failure -j 2 | tee "$log"; then
  echo "tsan: FAILED"
  exit 1
fi
grep -h '^soak:' build/tsan/Testing/Temporary/LastTest.log || true
echo "tsan: $(grep -cE 'Test +#' "$log") tests clean"

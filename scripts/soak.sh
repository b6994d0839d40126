#!/usr/bin/env bash
# The fault soak at CI size, under AddressSanitizer + UndefinedBehaviorSanitizer:
# four clients over the real socket against all three emulated keyboards while
# they are pulled and put back every 1 to 4 ms. Prints what it ran.
#
#   scripts/soak.sh                               CI size (5000 hot-plug events)
#   HALCY_SOAK_PLUGS=100000 scripts/soak.sh       a long local soak
#   SOAK_PRESET=default scripts/soak.sh           without sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${SOAK_PRESET:-asan}
export HALCY_SOAK_PLUGS=${HALCY_SOAK_PLUGS:-5000}
export HALCY_SOAK_REQUESTS=${HALCY_SOAK_REQUESTS:-1000}
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1"

echo "=== soak: build ($preset)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target soak_tests >/dev/null
echo "=== soak: $HALCY_SOAK_PLUGS hot-plug events, 4 clients"
"build/$preset/tests/soak/soak_tests" --gtest_brief=1

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plain, once
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
jobs=$(nproc)

for preset in default asan; do
  echo "=== ${preset}: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== Debian package: build, lintian, install, run, remove, purge"
./scripts/package_test.sh
echo "=== systemd: the package under a real systemd in a container"
flock /tmp/halcy-system.lock ./scripts/systemd_test.sh
echo "=== client library packages: build, lintian, install, outside applications, Python"
./scripts/sdk_package_test.sh

echo "=== windows: cross build, tests under Wine"
./scripts/wine_test.sh

echo "=== fuzzing: every target for a fixed number of runs"
./scripts/fuzz.sh
echo "=== ThreadSanitizer: pipe server, registry and hot-plug together"
./scripts/tsan.sh
echo "=== fault soak"
./scripts/soak.sh
echo "=== benchmark smoke run (figures only, nothing asserted)"
./scripts/bench_smoke.sh

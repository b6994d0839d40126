#!/usr/bin/env bash
# The package under a real systemd: boots a container whose init is this
# machine's systemd (systemd-nspawn on an overlay of the machine's root, with
# a network of its own; no image is downloaded), installs the package built
# from the tree there, and runs scripts/systemd_checks.sh as a oneshot unit
# that powers the container off when it ends. Prints every check and the time.
# Mounts and boots: run it as root under `flock /tmp/halcy-system.lock`.
# Skips, saying why, only where this machine cannot boot a container.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s.%N)

skip() {
  echo "systemd_test: SKIPPED: $*"
  exit 0
}
fail() {
  echo "systemd_test: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (scripts/setup.sh installs it)"
[ -x /lib/systemd/systemd ] || skip "this machine has no systemd to boot"

build=build/default
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
{ cmake --preset default && cmake --build --preset default -j "$(nproc)" \
  --target package hidsim-shared hidsim-probe hidsim-e2e-shim; } >"$build_log" 2>&1 ||
  { cat "$build_log"; fail "the build failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/halcy-tovi_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "$deb was not built"

# The exposure figures README promises, as "UNIT FIGURE" lines.
figures=$(sed -n 's/^| `\(halcy[^`]*\.service\)` | \([0-9.]*\) .*/\1 \2/p' README.md)
[ "$(echo "$figures" | grep -c .)" -eq 2 ] || fail "README gives no exposure figures for both units"

work=$(mktemp -d /tmp/halcy-systemd.XXXXXX)
root=$work/root
cleanup() {
  umount -l "$root" 2>/dev/null || true
  rm -rf "$work" "$build_log"
}
trap cleanup EXIT
mkdir -p "$work/upper" "$work/work" "$root" "$work/out"
if ! error=$(mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" \
  "$root" 2>&1); then
  skip "no overlay of the root can be mounted here ($error)"
fi

check_dir=$root/opt/halcy-check
mkdir -p "$check_dir"
cp "$deb" "$check_dir/halcy-tovi.deb"
cp "$build/sim/libhidsim.so" "$build/tests/support/libhidsim-probe.so" \
  "$build/tests/e2e/libhidsim-e2e-shim.so" scripts/systemd_checks.sh sim/alto/sample_firmware.hex \
  "$check_dir/"
echo "$figures" >"$check_dir/expected-exposure"
chmod -R a+rX "$check_dir"
cat >"$root/etc/systemd/system/halcy-check.service" <<'EOF'
[Unit]
Description=Checks of the halcy-tovi package under systemd
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/bash /opt/halcy-check/systemd_checks.sh
StandardOutput=file:/halcy-out/checks.log
StandardError=inherit
TimeoutStartSec=240
ExecStopPost=/bin/systemctl poweroff --no-block
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/halcy-check.service \
  "$root/etc/systemd/system/multi-user.target.wants/halcy-check.service"
# A halcy-tovi installed on this machine would be in the container too; the
# checks purge it there, not here.

booted=$(date +%s.%N)
status=0
timeout 300 systemd-nspawn --quiet --register=no --keep-unit --private-network \
  -D "$root" --bind="$work/out:/halcy-out" -b >"$work/console.log" 2>&1 || status=$?
ended=$(date +%s.%N)

if [ ! -s "$work/out/checks.log" ]; then
  tail -n 40 "$work/console.log"
  # The container came up as far as systemd, or not at all.
  grep -q 'systemd 2[0-9][0-9][^ ]* running' "$work/console.log" ||
    skip "systemd-nspawn cannot boot a container here (status $status; the lines above)"
  fail "the container booted but the checks did not run (status $status)"
fi
cat "$work/out/checks.log"
awk -v s="$started" -v b="$booted" -v e="$ended" \
  'BEGIN { printf "systemd_test: %.0f s in all, %.0f s from boot to power-off\n", e - s, e - b }'
grep -q '^systemd checks: [0-9]* passed, 0 failed$' "$work/out/checks.log" ||
  fail "some checks failed (see above)"
echo "=== systemd test passed"

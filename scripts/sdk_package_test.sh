#!/usr/bin/env bash
# Builds libhalcy-client1, libhalcy-client-dev and python3-halcy, checks them
# with lintian, installs them with apt, builds two applications outside the
# tree against the installed files (C with pkg-config, C++ with
# find_package), runs both and the Python tests against the service program
# with emulated keyboards, then purges the packages and looks for leftovers.
# Installs into this machine: meant for CI and throw-away machines.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -y -qq -o Dpkg::Use-Pty=0 "$@"
}
fail() {
  echo "sdk_package_test: $*" >&2
  exit 1
}

build=$root/build/default
packages=(libhalcy-client1 libhalcy-client-dev python3-halcy)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target sdk-packages >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
debs=("$build/packaging/sdk/libhalcy-client1_${version}_${arch}.deb"
  "$build/packaging/sdk/libhalcy-client-dev_${version}_${arch}.deb"
  "$build/packaging/sdk/python3-halcy_${version}_all.deb")
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "$deb was not built"
  dpkg-deb --field "$deb" Package Version Architecture Depends
done

work=$(mktemp -d)
service_pid=
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qv not-installed; }
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  for p in "${packages[@]}"; do
    if installed "$p"; then apt_get purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "=== lintian"
status=0
lintian --fail-on error,warning "${debs[@]}" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings"

echo "=== install"
apt_get install "${debs[@]}"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] || fail "$p not installed"
  dpkg-query -L "$p" >>"$work/files"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
library=/usr/lib/$multiarch/libhalcy-client.so.1
readelf -d "$library" | grep -q 'Library soname: \[libhalcy-client.so.1\]' || fail "no SONAME"
[ "$(pkg-config --modversion halcy-client)" = "$version" ] || fail "pkg-config does not know it"

echo "=== two applications outside the tree, against the installed files"
app=$work/app
mkdir -p "$app"
cp tests/sdk/list_and_light.c tests/sdk/flash_alto.cpp tests/python/test_halcy.py "$app/"
cp tests/sdk/CMakeLists.txt.outside "$app/CMakeLists.txt"
cp sim/alto/sample_firmware.hex "$build/src/service/Halcy_Tovi-Service" \
  "$build/sim/libhidsim.so" "$work/"
cd "$app"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o list_and_light list_and_light.c \
  $(pkg-config --cflags --libs halcy-client)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build >/dev/null
for program in ./list_and_light ./build/flash_alto; do
  # /lib is /usr/lib on a merged-/usr system.
  ldd "$program" | grep -Eq "libhalcy-client.so.1 => (/usr)?/lib/$multiarch/libhalcy-client.so.1 " ||
    fail "$program does not use the installed library"
done

export HALCY_PIPE=$work/halcy_pipe
HALCY_STATE_DIR=$work/state HIDSIM_DEVICES=alto,basso,corvo LD_PRELOAD="$work/libhidsim.so" \
  "$work/Halcy_Tovi-Service" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  [ "$(./list_and_light 2>/dev/null | wc -l)" -eq 3 ] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log"; fail "the service ended early"; }
  sleep 0.1
done
echo "--- list_and_light (C, pkg-config)"
./list_and_light | tee "$work/list"
for model in alto basso corvo; do
  grep -q " $model " "$work/list" || fail "list_and_light does not show the $model"
done
echo "--- flash_alto (C++, find_package)"
./build/flash_alto "$work/sample_firmware.hex" | tee "$work/flash"
grep -q '^flashed 0x' "$work/flash" || fail "flash_alto did not flash the Alto"

echo "--- the Python tests, with the installed python3-halcy"
env -u PYTHONPATH -u HALCY_CLIENT_LIBRARY HALCY_TEST_SERVICE="$work/Halcy_Tovi-Service" \
  HALCY_TEST_HIDSIM="$work/libhidsim.so" HALCY_TEST_FIRMWARE="$work/sample_firmware.hex" \
  /usr/bin/python3 -c 'import halcy, sys; sys.exit(halcy.__file__ != "/usr/lib/python3/dist-packages/halcy/__init__.py")' ||
  fail "python3 does not import the installed module"
env -u PYTHONPATH -u HALCY_CLIENT_LIBRARY HALCY_TEST_SERVICE="$work/Halcy_Tovi-Service" \
  HALCY_TEST_HIDSIM="$work/libhidsim.so" HALCY_TEST_FIRMWARE="$work/sample_firmware.hex" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest test_halcy
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=
cd "$root"

echo "=== purge"
apt_get purge "${packages[@]}"
for p in "${packages[@]}"; do
  installed "$p" && fail "$p still known to dpkg after purge"
done
while read -r path; do
  [ -d "$path" ] && continue
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done <"$work/files"
echo "=== sdk package test passed"

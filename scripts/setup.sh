#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  clang libclang-rt-14-dev clang-format
  libhidapi-dev libudev-dev libsystemd-dev
  dbus-daemon
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file lintian systemd
  systemd-container libpam-systemd python3 fuse3 libfuse3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

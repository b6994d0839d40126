#!/usr/bin/env bash
# Installs the MinGW-w64 cross compiler and Wine for the Windows build and its
# tests under Wine.
set -euo pipefail

packages=(cmake pkg-config libhidapi-dev googletest g++-mingw-w64-x86-64 wine64 wine)
# windmc and windres for the event log's message table; wixl builds the MSI.
packages+=(binutils-mingw-w64-x86-64 wixl msitools)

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

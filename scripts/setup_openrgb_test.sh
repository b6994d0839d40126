#!/usr/bin/env bash
# Installs what the end-to-end test of halcy-openrgb needs: Node and npm from
# the distribution's packages, and the pinned npm SDK client
# (tests/openrgb/node/package-lock.json) into DEST/node_modules.
#
#   scripts/setup_openrgb_test.sh DEST
#
# Exit status 0 when DEST holds the client, 77 when it could not be
# installed here (no root, no network), with the reason on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=${1:?usage: setup_openrgb_test.sh DEST}
node_dir=tests/openrgb/node
want=$(sed -n 's/.*"openrgb-sdk": *"\([^"]*\)".*/\1/p' "$node_dir/package.json" | head -1)

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "setup_openrgb_test: installing nodejs and npm" >&2
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm; } \
      >/dev/null 2>&1 || true
  fi
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup_openrgb_test: node and npm are not installed and could not be (apt-get install nodejs npm)" >&2
  exit 77
fi

installed() {
  [ -f "$dest/node_modules/openrgb-sdk/package.json" ] &&
    grep -q "\"version\": *\"$want\"" "$dest/node_modules/openrgb-sdk/package.json" &&
    cmp -s "$node_dir/package-lock.json" "$dest/package-lock.json"
}
if ! installed; then
  mkdir -p "$dest"
  cp "$node_dir/package.json" "$node_dir/package-lock.json" "$dest/"
  if ! (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1); then
    echo "setup_openrgb_test: npm could not install openrgb-sdk $want from the registry" >&2
    exit 77
  fi
fi
installed || { echo "setup_openrgb_test: openrgb-sdk $want is not in $dest" >&2; exit 77; }

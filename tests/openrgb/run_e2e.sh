#!/usr/bin/env bash
# The end-to-end test of halcy-openrgb, as CTest runs it: installs the npm SDK
# client if it is missing (exit 77, skipped, when it cannot be had), then
# runs e2e.js against the real service program with emulated keyboards.
#
#   run_e2e.sh SERVICE HIDSIM PROBE HALCYCTL HALCY_OPENRGB NODE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 6 ] || { echo "usage: run_e2e.sh SERVICE HIDSIM PROBE HALCYCTL HALCY_OPENRGB NODE_DIR" >&2; exit 2; }
node_dir=$6
status=0
"$here/../../scripts/setup_openrgb_test.sh" "$node_dir" || status=$?
if [ "$status" -ne 0 ]; then
  echo "SKIPPED: the npm SDK client is not available here (see above)"
  exit "$status"
fi
work=$(mktemp -d /tmp/halcy-openrgb-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
NODE_PATH="$node_dir/node_modules" E2E_SERVICE=$1 E2E_HIDSIM=$2 E2E_PROBE=$3 E2E_HALCYCTL=$4 \
  E2E_OPENRGB=$5 E2E_WORK=$work node "$here/node/e2e.js"

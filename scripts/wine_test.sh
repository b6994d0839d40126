#!/usr/bin/env bash
# Builds the Windows binaries with the MinGW-w64 cross compiler and runs every
# Windows test program under Wine, in a fresh headless prefix that is removed
# afterwards. Ends with one line "wine: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/setup_windows.sh
jobs=$(nproc)

echo "=== mingw: build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
build="$root/build/mingw"

echo "=== mingw: fresh Wine prefix"
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
# Without a graphics driver CreateWindowEx fails; "null" gives hidden windows,
# device-interface registration and window messages.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -k
# A server that stays up between programs: each then starts in a fraction of
# a second.
wineserver -p </dev/null >/dev/null 2>&1

echo "=== mingw: tests under Wine"
passed=0
failed=0
mapfile -t programs < <(find "$build/tests" -name '*.exe' -type f | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no test programs found under $build/tests" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  name=${program#"$build/"}
  log=$(mktemp)
  status=0
  (cd "$(dirname "$program")" &&
    timeout 300 wine "$program" --gtest_brief=1 </dev/null >"$log" 2>&1) || status=$?
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -1)
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}.*/\1/p' "$log" | tail -1)
  ran=${ran:-0} ok=${ok:-0} skipped=${skipped:-0}
  bad=$((ran - ok - skipped))
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    # Crashed, hung or failed outside a test: the program counts as one failure.
    bad=1
  fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  if [ "$bad" -ne 0 ]; then
    echo "FAIL $name (exit $status)"
    cat "$log"
  else
    note=""
    [ "$skipped" -eq 0 ] || note=", $skipped skipped"
    echo "ok   $name: $ok passed$note"
  fi
  rm -f "$log"
done

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

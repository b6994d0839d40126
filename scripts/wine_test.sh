#!/usr/bin/env bash
# Builds the Windows binaries with the MinGW-w64 cross compiler and runs the
# Windows tests under Wine, in a fresh headless prefix that is removed
# afterwards: every test program, then the service itself under Wine's
# service control manager (scripts/wine_service_test.sh), then the MSI under
# msiexec (scripts/msi_test.sh). Ends with one line
# "wine: N passed, N failed".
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
unset HIDSIM_DEVICES HALCY_PIPE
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
wineserver -w
# A server that stays up between programs: each then starts in a fraction of
# a second.
wineserver -p </dev/null >/dev/null 2>&1

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "ok   $1"
}
# fail NAME [DETAIL...]
fail() {
  failed=$((failed + 1))
  echo "FAIL $1"
  shift
  [ $# -eq 0 ] || printf '     %s\n' "$@"
}
# expect_output NAME EXPECTED ACTUAL: the whole output, exactly.
expect_output() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1" "expected:" "$2" "got:" "$3"
  fi
}
# expect_line NAME LINE TEXT: TEXT holds LINE as one whole line (blanks at
# either end aside).
expect_line() {
  if printf '%s\n' "$3" | sed 's/^ *//; s/ *$//' | grep -qxF -- "$2"; then
    pass "$1"
  else
    fail "$1" "no line: $2" "in:" "$3"
  fi
}
# run_test_program PROGRAM [NAME=VALUE...]: one GoogleTest program under Wine;
# each test counts.
run_test_program() {
  local program=$1 name=${1#"$build/"} log status=0 ran ok skipped bad note=""
  shift
  log=$(mktemp)
  (cd "$(dirname "$program")" &&
    env "$@" timeout 300 wine "$program" --gtest_brief=1 </dev/null >"$log" 2>&1) || status=$?
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -1)
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}.*/\1/p' "$log" | tail -1)
  ran=${ran:-0} ok=${ok:-0} skipped=${skipped:-0}
  bad=$((ran - ok - skipped))
  # Crashed, hung or failed outside a test: the program counts as one failure.
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  if [ "$bad" -ne 0 ]; then
    echo "FAIL $name (exit $status)"
    cat "$log"
  else
    [ "$skipped" -eq 0 ] || note=", $skipped skipped"
    echo "ok   $name: $ok passed$note"
  fi
  rm -f "$log"
}

echo "=== mingw: test programs under Wine"
mapfile -t programs < <(find "$build/tests" -name '*.exe' -type f | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no test programs found under $build/tests" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  run_test_program "$program"
done

source "$root/scripts/wine_service_test.sh"
source "$root/scripts/msi_test.sh"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

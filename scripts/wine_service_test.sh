# The Windows service under Wine's real service control manager: usage text,
# install, registry settings, sc start, halcyctl.exe and clients over the
# named pipe, event-log entries, sc stop, -delete, and the helper program.
# Sourced by scripts/wine_test.sh, which has set up the prefix, $build and the
# pass/fail counters and helpers.

built_dir="$build/src/service"
built_exe="$built_dir/Halcy_Tovi-Service.exe"
helper_dir="$build/src/helper"
halcyctl="$build/client/halcyctl.exe"
service_key='HKLM\System\CurrentControlSet\Services\halcy_tovi-service'
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\halcy_tovi-service'

# -install takes only a program in Program Files: the service runs from a copy
# there, with hidsim's hidapi.dll beside it standing in for the official one.
cp "$build/sim/hidapi.dll" "$built_dir/"
service_dir="$WINEPREFIX/drive_c/Program Files/Halcy Tovi"
mkdir -p "$service_dir"
cp "$built_exe" "$build/sim/hidapi.dll" "$service_dir/"
service_exe="$service_dir/Halcy_Tovi-Service.exe"

# A fresh Wine server that stays up, as wine_test.sh's first one does. Wine
# does not count the service as a user's program: a server left to end by itself
# ends the session, the running service with it (no stop, no OnStop entry),
# once no other program has run for about two seconds. The service manager
# and the services start with the next program, whose standard error they
# inherit, which is how the event-log trace reaches its file.
restart_wineserver() {
  wineserver -k
  wineserver -w
  wineserver -p </dev/null >/dev/null 2>&1
}

# Runs a Windows program; its output without the console's carriage returns.
run() { timeout 120 wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }

sc_state() { run sc query halcy_tovi-service | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }

# Waits up to 20 s for the service to reach state $1.
wait_state() {
  for _ in $(seq 100); do
    [ "$(sc_state)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}

echo "=== mingw: the service under Wine's service control manager"

expect_output "no arguments: usage, then the dispatcher fails" \
  "$(printf 'Parameters:\n -install    to install the service.\n -delete     to remove the service.\nService failed to run w/err 0x00000427')" \
  "$(run "$service_exe")"
expect_output "-delete of a service that is not installed" \
  "OpenService failed w/err 0x00000424" "$(run "$service_exe" -delete)"
windows_built=$(winepath -w "$built_exe" 2>/dev/null | tr -d '\r')
expect_output "-install from the build folder is refused" \
  "halcy_tovi-service is not installed: $windows_built is not in a folder only administrators may write, so another user could replace the program or hidapi.dll. Install it with the MSI, or copy both into a folder under C:\\Program Files and run -install from there." \
  "$(run "$built_exe" -install)"
expect_output "-install" "halcy_tovi-service is installed." "$(run "$service_exe" -INSTALL)"
expect_output "a second -install" "CreateService failed w/err 0x00000431" \
  "$(run "$service_exe" /install)"

registry=$(run reg query "$service_key")
windows_path=$(winepath -w "$service_exe" 2>/dev/null | tr -d '\r')
for value in \
  "ImagePath    REG_SZ    \"$windows_path\"" \
  "Start    REG_DWORD    0x2" \
  "ObjectName    REG_SZ    NT AUTHORITY\\LocalService" \
  "Type    REG_DWORD    0x10" \
  "ErrorControl    REG_DWORD    0x1" \
  "DisplayName    REG_SZ    Halcy Tovi-Service" \
  "DelayedAutostart    REG_DWORD    0x1" \
  "ServiceSidType    REG_DWORD    0x1" \
  "RequiredPrivileges    REG_MULTI_SZ    SeChangeNotifyPrivilege\\0SeImpersonatePrivilege" \
  "FailureActions    REG_BINARY    8051010000000000000000000300000014000000010000008813000001000000881300000000000000000000" \
  "FailureActionsOnNonCrashFailures    REG_DWORD    0x1"; do
  expect_line "service key holds: $value" "$value" "$registry"
done
expect_line "service key holds a description" "yes" \
  "$(printf '%s\n' "$registry" | grep -q '^ *Description    REG_SZ    Serves the Halcy keyboards' && echo yes)"
sources=$(run reg query "$source_key")
for value in \
  "EventMessageFile    REG_EXPAND_SZ    $windows_path" \
  "TypesSupported    REG_DWORD    0x7"; do
  expect_line "event source key holds: $value" "$value" "$sources"
done

# Three emulated keyboards for every process of the prefix, the service
# included; a fresh server so that the service manager starts with them and
# with the event-log trace, whose output lands in $trace.
run reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v HIDSIM_DEVICES /d 'alto,basso,corvo' /f >/dev/null
restart_wineserver
trace=$(mktemp)
WINEDEBUG=-all,+eventlog timeout 120 wine sc start halcy_tovi-service </dev/null >/dev/null 2>"$trace" || true
if wait_state 4; then pass "sc start: running"; else fail "sc start: running" "state $(sc_state)"; fi

# The first scan may still run: wait until halcyctl lists all three.
listing=""
for _ in $(seq 50); do
  listing=$(run "$halcyctl" list)
  [ "$(printf '%s\n' "$listing" | grep -cE '^0xfffffe0[0-2] ')" = 3 ] && break
  sleep 0.2
done
for row in "0xfffffe00  Alto" "0xfffffe01  Basso" "0xfffffe02  Corvo"; do
  expect_line "halcyctl.exe list: $row" "$row" "$(printf '%s\n' "$listing" | cut -c1-17 | sed 's/ *$//')"
done
expect_output "halcyctl.exe version" "service version 0.0.5" "$(run "$halcyctl" version)"

# The flashes run at the end (below). Before the server above stayed up, Wine ended the session
# as the flash test ended, so the OnStop entry of the next stop went missing from the event-log
# trace checked here.
run_test_program "$build/tests/wine/wine_service_e2e_tests.exe" HALCY_WINE_SERVICE=1 \
  GTEST_FILTER='-*Flashes*'

# The stop, timed from the control to the stopped report through the service
# manager's own calls; sc stop is then a stop of a stopped service.
log=$(mktemp)
(cd "$build/tests/wine" && HALCY_WINE_SERVICE_STOP=1 timeout 120 wine ./wine_service_e2e_tests.exe \
  --gtest_filter='RunningServiceStopUnderWineTest.*' </dev/null >"$log" 2>&1) || true
stop_ms=$(tr -d '\r' <"$log" | sed -n 's/^stop control to stopped: \([0-9]*\) ms$/\1/p')
if grep -q '^\[  PASSED  \] 1 test' "$log"; then
  pass "stop control: stopped with exit code 0 in ${stop_ms} ms"
else
  fail "stop control: stopped with exit code 0" "$(cat "$log")"
fi
rm -f "$log"
# The test above stopped it already: this stop of a stopped service fails, as it should.
run sc stop halcy_tovi-service >/dev/null || true
if wait_state 1; then pass "sc stop: stopped"; else fail "sc stop: stopped" "state $(sc_state)"; fi

# Each entry is traced as its two insertion strings, the service name first.
entries=$(sed -n 's/^[0-9a-f]*:trace:eventlog:ReportEventW //p' "$trace")
for message in "HCWindowsService in OnStart" "HCWindowsService in OnStop"; do
  expect_output "event log: \"$message\" after the service name" \
    "$(printf 'L"halcy_tovi-service"\nL"%s"' "$message")" \
    "$(printf '%s\n' "$entries" | grep -B1 -x "L\"$message\"" | head -2)"
done
rm -f "$trace"

# Another process holds the pipe's name: the service stops at once with the
# system's code as its exit code, and says why in the event log.
restart_wineserver
trace=$(mktemp)
log=$(mktemp)
(cd "$build/tests/wine" && HALCY_WINE_SERVICE_STOPPED=1 WINEDEBUG=-all,+eventlog timeout 120 \
  wine ./wine_service_e2e_tests.exe --gtest_filter='StoppedServiceUnderWineTest.*' \
  </dev/null >"$log" 2>"$trace") || true
if grep -q '^\[  PASSED  \] 1 test' "$log"; then
  pass "pipe name taken: the service stops with exit code 183"
else
  fail "pipe name taken: the service stops with exit code 183" "$(cat "$log")"
fi
expect_line "pipe name taken: sc query shows the exit code" "WIN32_EXIT_CODE    : 183  (0xb7)" \
  "$(run sc query halcy_tovi-service)"
# Error entries are traced on the err channel.
entries=$(sed -n 's/^[0-9a-f]*:\(trace\|err\):eventlog:ReportEventW //p' "$trace" | tr -d '\r')
# The reason names the pipe and gives the system's text for the code.
for message in \
  'Pipe server: CreateNamedPipe failed w/err 0x000000b7 on .*halcy_pipe: [A-Z]' \
  'Service Start failed w/err 0x000000b7'; do
  if printf '%s\n' "$entries" | grep -qE -- "^L\"$message"; then
    pass "pipe name taken: event log entry \"$message\""
  else
    fail "pipe name taken: event log entry \"$message\"" "$entries"
  fi
done
rm -f "$trace" "$log"

run sc start halcy_tovi-service >/dev/null || true
wait_state 4 || true
for _ in $(seq 50); do
  [ "$(run "$halcyctl" list | grep -cE '^0xfffffe0[0-2] ')" = 3 ] && break
  sleep 0.2
done
# halcyctl takes its arguments as the system holds them (wide), so a folder name outside the
# ANSI code page reaches it whole; the file's bytes travel to the service with the request.
for folder in "José" "固件 Ωμέγα"; do
  mkdir -p "$WINEPREFIX/drive_c/$folder"
  printf ':00000001FF\n' >"$WINEPREFIX/drive_c/$folder/good.hex"
  flashed=$(timeout 120 wine "$halcyctl" flash alto "C:\\$folder\\good.hex" </dev/null 2>&1 | tr -d '\r')
  if printf '%s\n' "$flashed" | grep -q '^flashed 0xfffffe00 in '; then
    pass "halcyctl.exe flash from C:\\$folder: $(printf '%s\n' "$flashed" | grep '^flashed')"
  else
    fail "halcyctl.exe flash from C:\\$folder" "$flashed"
  fi
  rm -rf "${WINEPREFIX:?}/drive_c/$folder"
done
run_test_program "$build/tests/wine/wine_service_e2e_tests.exe" HALCY_WINE_SERVICE=1 \
  GTEST_FILTER='*Flashes*'

deleted=$(run "$service_exe" -delete)
nl=$'\n'
if [[ $deleted =~ ^Stopping\ halcy_tovi-service\.+${nl}halcy_tovi-service\ is\ stopped\.${nl}halcy_tovi-service\ is\ removed\.$ ]]; then
  pass "-delete of the running service: stopping, dots, stopped, removed"
else
  fail "-delete of the running service: stopping, dots, stopped, removed" "$deleted"
fi
# Wine drops the key once nothing holds the service any more: a moment after
# its process has gone, or, for a delayed automatic start, when its
# services.exe gives up waiting to start it (some 2 minutes after it
# started). Until then the manager has it marked for deletion, as Windows
# does while someone holds a handle.
for _ in $(seq 25); do
  run reg query "$service_key" | grep -q ImagePath || break
  sleep 0.2
done
if ! run reg query "$service_key" | grep -q ImagePath; then
  pass "-delete removes the service key"
elif [ "$(run "$service_exe" -install)" = "CreateService failed w/err 0x00000430" ]; then
  pass "-delete removes the service: marked for deletion (0x430)"
else
  fail "-delete removes the service key" "$(run reg query "$service_key")"
fi
if run reg query "$source_key" | grep -q EventMessageFile; then
  fail "-delete removes the event source" "$(run reg query "$source_key")"
else
  pass "-delete removes the event source"
fi
rm -rf "$service_dir"

# The helper stays alive whatever its arguments; without its library the
# loader refuses to start it.
status=0
(cd "$helper_dir" && timeout 3 wine ./HCWindowsUserServicesHelper.exe one two </dev/null \
  >/dev/null 2>&1) || status=$?
if [ "$status" -eq 124 ]; then
  pass "helper: alive after 3 s"
else
  fail "helper: alive after 3 s" "exit $status"
fi
alone=$(mktemp -d)
cp "$helper_dir/HCWindowsUserServicesHelper.exe" "$alone/"
status=0
(cd "$alone" && timeout 20 wine ./HCWindowsUserServicesHelper.exe </dev/null >/dev/null 2>&1) ||
  status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
  pass "helper: not started without Halcy_User_Services.dll"
else
  fail "helper: not started without Halcy_User_Services.dll" "exit $status"
fi
rm -rf "$alone"

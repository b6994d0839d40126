# The MSI under Wine's msiexec: built with wixl from the cross build, then
# installed (/qn), the service running and serving halcyctl with emulated
# keyboards, its settings and event source, an upgrade to a newer MSI that
# keeps the lighting state, and an uninstall that leaves nothing behind.
# Sourced by scripts/wine_test.sh after scripts/wine_service_test.sh, which
# has set up the prefix, $build, the counters and helpers (run, sc_state,
# wait_state, expect_line) and HIDSIM_DEVICES in the system environment.

echo "=== mingw: the MSI under Wine's msiexec"

# The MSI installs the service under the name -delete gave up above. While
# the service manager still holds it for its delayed start (some 2 minutes
# after the manager started) the name stays marked for deletion, and the
# install would fail on it: wait until the manager has let it go.
for _ in $(seq 900); do
  run reg query "$service_key" | grep -q ImagePath || break
  sleep 0.2
done

msi_work=$(mktemp -d)
# Two versions of one product (one UpgradeCode): the second replaces the
# first. hidsim's hidapi.dll stands in for the official one a release ships.
msi_built=yes
for version in 1.0.0 1.0.1; do
  "$root/packaging/windows/build_msi.sh" "$build" $version "$build/sim/hidapi.dll" \
    "$msi_work/halcy-$version.msi" >/dev/null 2>&1 || msi_built=no
done
if [ "$msi_built" = yes ]; then pass "wixl builds the MSI"; else fail "wixl builds the MSI"; fi

install_dir="$WINEPREFIX/drive_c/Program Files/Halcy Tovi"
state_file="$WINEPREFIX/drive_c/ProgramData/Halcy/lighting.state"
installed_ctl="$install_dir/halcyctl.exe"
uninstall_root='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# msiexec NAME ARGS...: one msiexec run that must end with status 0.
msiexec_ok() {
  local name=$1 status=0
  shift
  (cd "$msi_work" && timeout 120 wine msiexec "$@" </dev/null >/dev/null 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then pass "$name"; else fail "$name" "msiexec exit $status"; fi
}

# The three emulated keyboards, listed by the installed halcyctl.
expect_listing() {
  local listing=""
  for _ in $(seq 50); do
    listing=$(run "$installed_ctl" list)
    [ "$(printf '%s\n' "$listing" | grep -cE '^0xfffffe0[0-2] ')" = 3 ] && break
    sleep 0.2
  done
  expect_line "$1: halcyctl list shows the Corvo" "0xfffffe02  Corvo" \
    "$(printf '%s\n' "$listing" | cut -c1-18 | sed 's/ *$//')"
}

products() { run reg query "$uninstall_root" /s | grep -c 'DisplayName *REG_SZ *Halcy Tovi$'; }

msiexec_ok "msiexec /i: installed" /i halcy-1.0.0.msi /qn
if wait_state 4; then pass "MSI: the service runs"; else fail "MSI: the service runs" "state $(sc_state)"; fi
for program in Halcy_Tovi-Service.exe hidapi.dll halcyctl.exe halcy-openrgb.exe; do
  if [ -f "$install_dir/$program" ]; then
    pass "MSI: $program in Program Files"
  else
    fail "MSI: $program in Program Files"
  fi
done
expect_listing "MSI"

# Wine's sc has no qc, qfailure or qsidtype: the manager's values are read
# from the service's key instead.
registry=$(run reg query "$service_key")
echo "     service key after the MSI:"
printf '%s\n' "$registry" | sed -n 's/^ \{4\}/       /p'
for value in \
  "ImagePath    REG_SZ    \"C:\\Program Files\\Halcy Tovi\\Halcy_Tovi-Service.exe\"" \
  "Start    REG_DWORD    0x2" \
  "ObjectName    REG_SZ    NT AUTHORITY\\LocalService" \
  "DelayedAutostart    REG_DWORD    0x1" \
  "ServiceSidType    REG_DWORD    0x1" \
  "RequiredPrivileges    REG_MULTI_SZ    SeChangeNotifyPrivilege\\0SeImpersonatePrivilege" \
  "FailureActions    REG_BINARY    8051010000000000000000000300000014000000010000008813000001000000881300000000000000000000" \
  "FailureActionsOnNonCrashFailures    REG_DWORD    0x1"; do
  expect_line "MSI: service key holds $value" "$value" "$registry"
done
expect_line "MSI: event source with the program's message table" \
  "EventMessageFile    REG_EXPAND_SZ    C:\\Program Files\\Halcy Tovi\\Halcy_Tovi-Service.exe" \
  "$(run reg query "$source_key")"

# Lighting the service remembers, in the state file it writes.
run "$installed_ctl" all corvo 102030 >/dev/null
for _ in $(seq 50); do
  [ -s "$state_file" ] && break
  sleep 0.2
done
state_before=$(md5sum <"$state_file" 2>/dev/null || true)
if [ -s "$state_file" ]; then pass "MSI: lighting state written"; else fail "MSI: lighting state written"; fi

msiexec_ok "msiexec /i of the newer MSI: upgraded" /i halcy-1.0.1.msi /qn
if wait_state 4; then
  pass "upgrade: the service runs"
else
  fail "upgrade: the service runs" "state $(sc_state)"
fi
expect_listing "upgrade"
expect_line "upgrade: one product registered" "1" "$(products)"
if [ -s "$state_file" ] && [ "$(md5sum <"$state_file")" = "$state_before" ]; then
  pass "upgrade: the lighting state is kept"
else
  fail "upgrade: the lighting state is kept"
fi

msiexec_ok "msiexec /x: removed" /x halcy-1.0.1.msi /qn
# The service's key goes once its process has ended.
for _ in $(seq 50); do
  run reg query "$service_key" | grep -q ImagePath || break
  sleep 0.2
done
left=()
run reg query "$service_key" | grep -q ImagePath && left+=("the service")
run reg query "$source_key" | grep -q EventMessageFile && left+=("the event source")
[ -e "$install_dir" ] && left+=("$install_dir")
[ "$(products)" = 0 ] || left+=("the product registration")
[ -e "$(dirname "$state_file")" ] &&
  left+=("$(dirname "$state_file"): $(ls -A "$(dirname "$state_file")" | tr '\n' ' ')")
if [ ${#left[@]} -eq 0 ]; then
  pass "uninstall: nothing left"
else
  fail "uninstall: nothing left" "${left[@]}"
fi
rm -rf "$msi_work"

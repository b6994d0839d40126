#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with apt,
# runs the installed service against emulated keyboards under its own
# account, then removes and purges it and looks for anything left behind.
# Installs into this machine: meant for CI and throw-away machines.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -y -qq -o Dpkg::Use-Pty=0 "$@"
}

# A command as USER with primary GROUP and the setpriv groups option GROUPS.
run_as() {
  local user=$1 group=$2 groups=$3
  shift 3
  $sudo_cmd setpriv --reuid="$user" --regid="$group" "$groups" env HALCY_PIPE="$HALCY_PIPE" "$@"
}

fail() {
  echo "package_test: $*" >&2
  exit 1
}

build=build/default
package=halcy-tovi
unit=halcy_tovi-service.service
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target package >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/${package}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "$deb was not built"
echo "=== package: $deb"
dpkg-deb --field "$deb" Package Version Depends

run=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  # A failed run leaves no package behind for the next one.
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv not-installed; then
    apt_get purge "$package" >/dev/null 2>&1 || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

echo "=== lintian"
status=0
lintian --fail-on error "$deb" >"$run/lintian" 2>&1 || status=$?
# CI runs as root; lintian only grumbles about it.
grep -v 'running with root privileges' "$run/lintian" || true
[ "$status" -eq 0 ] || fail "lintian found errors"

if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv not-installed; then
  echo "=== purging a $package left from before"
  apt_get purge "$package"
fi

echo "=== install"
apt_get install "./$deb"
[ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" = installed ] || fail "not installed"
dpkg-query -L "$package" >"$run/files"

for path in /usr/sbin/Halcy_Tovi-Service /usr/bin/halcyctl; do
  [ -x "$path" ] || fail "$path is missing or not executable"
done
# The same texts the build wrote with the installer's own functions.
for pair in "systemd/system/$unit:$unit" udev/rules.d/60-halcy.rules:60-halcy.rules \
  sysusers.d/halcy.conf:halcy.conf; do
  cmp "/usr/lib/${pair%%:*}" "$build/packaging/${pair#*:}" || fail "/usr/lib/${pair%%:*} differs"
done
grep -qx 'ExecStart="/usr/sbin/Halcy_Tovi-Service"' "/usr/lib/systemd/system/$unit" ||
  fail "the unit does not run the installed program"
# Looked for in the package: container images often leave man pages out.
for page in man1/halcyctl.1.gz man1/halcy-openrgb.1.gz man8/Halcy_Tovi-Service.8.gz; do
  dpkg-deb --contents "$deb" | grep -q " ./usr/share/man/$page\$" || fail "man page $page is missing"
done
systemd-analyze verify "/usr/lib/systemd/system/$unit" || fail "systemd rejects the unit"

account=$(getent passwd halcy) || fail "no account halcy"
echo "account: $account"
case "$account" in */nologin) ;; *) fail "the account halcy can log in" ;; esac
getent group halcy >/dev/null || fail "no group halcy"
getent group halcy-users >/dev/null || fail "no group halcy-users"
# Enabled even without a running systemd, so that it starts at boot.
[ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "the unit is not enabled"

echo "=== upgrade in place (the same version again)"
$sudo_cmd dpkg -i "$deb"
getent passwd halcy >/dev/null || fail "the upgrade lost the account"

echo "=== the installed service under its account, against hidsim"
# Where the account can read them: the temporary directory, not the tree.
cp "$build/sim/libhidsim.so" "$run/"
$sudo_cmd chown halcy:halcy-users "$run"
$sudo_cmd chmod 0755 "$run"
export HALCY_PIPE=$run/halcy_pipe
# Its account, its group and the socket group, as the unit gives them; started
# directly, not through run_as, so that the signal reaches it.
$sudo_cmd setpriv --reuid=halcy --regid=halcy --groups=halcy-users env HALCY_PIPE="$HALCY_PIPE" \
  HIDSIM_DEVICES=alto,basso,corvo LD_PRELOAD="$run/libhidsim.so" /usr/sbin/Halcy_Tovi-Service \
  >"$run/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  halcyctl version >/dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$run/service.log"; fail "the service ended early"; }
  sleep 0.1
done
halcyctl list | tee "$run/list"
for model in Alto Basso Corvo; do
  grep -q " $model " "$run/list" || fail "halcyctl list does not show the $model"
done
# The socket group admits its members and nobody else.
run_as nobody nogroup --groups=halcy-users halcyctl list >/dev/null ||
  fail "a member of halcy-users was refused"
status=0
refusal=$(run_as nobody nogroup --clear-groups halcyctl list 2>&1) ||
  status=$?
[ "$status" -eq 3 ] || fail "a user outside halcy-users got exit status $status, not 3"
# Not at a seat either: told so, and what to do.
case "$refusal" in
  *"not allowed: "*"join halcy-users or use the local seat"*) ;;
  *) fail "a user outside halcy-users was told: $refusal" ;;
esac
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
[ "$status" -eq 0 ] || { cat "$run/service.log"; fail "the service stopped with status $status"; }

# -install still works for a hand-built tree and points to the package first;
# without root it stops at the unit directory (EACCES).
output=$(run_as nobody nogroup --clear-groups /usr/sbin/Halcy_Tovi-Service -install)
expected="The halcy-tovi package is the usual way to install the service on Linux;
-install is for a program built by hand: the unit runs it from where it is now.
OpenSCManager failed w/err 0x0000000d"
[ "$output" = "$expected" ] || fail "-install printed: $output"

echo "=== remove"
apt_get remove "$package"
[ "$(dpkg-query -W -f='${db:Status-Status}' "$package")" = config-files ] || fail "not removed"
for path in /usr/sbin/Halcy_Tovi-Service /usr/bin/halcyctl "/usr/lib/systemd/system/$unit"; do
  [ ! -e "$path" ] || fail "$path is left after remove"
done
getent passwd halcy >/dev/null || fail "remove took the account; only purge should"

echo "=== purge"
apt_get purge "$package"
dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv not-installed &&
  fail "still known to dpkg after purge"
while read -r path; do
  [ -d "$path" ] && continue
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done <"$run/files"
getent passwd halcy >/dev/null && fail "the account halcy is left after purge"
for group in halcy halcy-users; do
  getent group "$group" >/dev/null && fail "the group $group is left after purge"
done
left=$(find /etc /usr /var /lib -xdev -path /var/tmp -prune -o -iname '*halcy*' -print 2>/dev/null ||
  true)
[ -z "$left" ] || fail "left after purge: $left"
echo "=== package test passed"

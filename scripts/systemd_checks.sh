#!/bin/bash
# The checks scripts/systemd_test.sh runs inside its container, as a oneshot
# unit under the container's systemd, as root. Everything it needs is in
# /opt/halcy-check: the package, hidsim and its two control libraries, the
# exposure figures README gives. One line per check: "ok" or "FAIL", its name,
# what was seen.
set -u
cd /opt/halcy-check

service=halcy_tovi-service.service
bridge=halcy-openrgb.service
package=halcy-tovi
dropin_dir=/etc/systemd/system/$service.d
failures=0
passes=0

check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok    $name${out:+ ($out)}"
    passes=$((passes + 1))
  else
    echo "FAIL  $name: ${out:-failed}"
    failures=$((failures + 1))
  fi
}

# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@"
}

as_user() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid=users --init-groups "$@"
}

# One line to the hidsim control library inside the service, its answer back.
probe() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/run/halcy/probe")
s.sendall(sys.argv[1].encode() + b"\n")
out = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    out += part
sys.stdout.write(out.decode())
EOF
}

# What udev would broadcast for a hidraw node: its libudev record on the
# netlink group udev's monitors listen to.
udev_event() {
  python3 - "$1" "$2" <<'EOF'
import socket, struct, sys

def murmur2(data):
    m, h = 0x5BD1E995, len(data)
    i = 0
    while len(data) - i >= 4:
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = ((h * m) & 0xFFFFFFFF) ^ k
        i += 4
    rest = data[i:]
    if len(rest) >= 3: h ^= rest[2] << 16
    if len(rest) >= 2: h ^= rest[1] << 8
    if len(rest) >= 1:
        h ^= rest[0]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h

action, seqnum = sys.argv[1], sys.argv[2]
props = b"".join(p.encode() + b"\0" for p in [
    "ACTION=" + action, "DEVPATH=/devices/virtual/hidraw/hidraw90", "SUBSYSTEM=hidraw",
    "DEVNAME=/dev/hidraw90", "SEQNUM=" + seqnum, "MAJOR=240", "MINOR=90"])
header = b"libudev\0" + struct.pack(">I", 0xFEEDCAFE) + struct.pack("<III", 40, 40, len(props)) \
    + struct.pack(">IIII", murmur2(b"hidraw"), 0, 0, 0)
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15)  # NETLINK_KOBJECT_UEVENT
s.sendto(header + props, (0, 2))
EOF
}

# The OpenRGB SDK's controller count, asked of the bridge on its port.
openrgb_count() {
  python3 - <<'EOF'
import socket, struct
s = socket.create_connection(("127.0.0.1", 6742), timeout=5)
s.sendall(b"ORGB" + struct.pack("<III", 0, 0, 0))
data = b""
while len(data) < 20:
    part = s.recv(20 - len(data))
    if not part:
        raise SystemExit("the bridge closed the connection")
    data += part
magic, _, packet, size, count = data[:4], *struct.unpack("<IIII", data[4:20])
if magic != b"ORGB" or packet != 0 or size != 4:
    raise SystemExit("not an SDK reply: %r" % data)
print(count)
EOF
}

keyboards() { halcyctl list 2>/dev/null | grep -cE ' (Alto|Basso|Corvo) '; }

# --- installation -----------------------------------------------------------

installation_says_what_policy_rc_d_kept_back() {
  # The rule Docker's images carry: no service starts at installation.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  local out said
  out=$(dpkg -i "$package.deb" 2>&1) || { echo "$out"; return 1; }
  said=$(echo "$out" | grep -E '^halcy-tovi: .*policy-rc.d' || true)
  [ "$(echo "$said" | grep -c .)" -eq 2 ] || { echo "dpkg said: $out"; return 1; }
  ! systemctl is-active --quiet $service || { echo "started anyway"; return 1; }
  echo "$said" | head -1
  dpkg --purge "$package" >/dev/null 2>&1
  rm -f /usr/sbin/policy-rc.d
}

install_package() {
  local out
  out=$(dpkg -i "$package.deb" 2>&1) || { echo "$out"; return 1; }
  if echo "$out" | grep -E 'halcy-tovi: .*(not start|could not)'; then return 1; fi
  echo "dpkg -i"
}

units_active_and_enabled() {
  local unit
  for unit in $service $bridge; do
    [ "$(systemctl is-active $unit)" = active ] || { systemctl status $unit --no-pager; return 1; }
    [ "$(systemctl is-enabled $unit)" = enabled ] || return 1
  done
  echo "both active, both enabled"
}

ready_through_notify() {
  local shown
  shown=$(systemctl show $service -p Type -p SubState -p StatusText | sort | tr '\n' ' ')
  [ "$shown" = "StatusText=Running SubState=running Type=notify " ] || { echo "$shown"; return 1; }
  echo "$shown"
}

socket_owner_group_mode() {
  local seen
  seen=$(stat -c '%U:%G %a' /run/halcy/halcy_pipe) || return 1
  [ "$seen" = "halcy:halcy-users 666" ] || { echo "$seen"; return 1; }
  [ "$(stat -c '%U %a' /run/halcy)" = "halcy 755" ] || return 1
  echo "/run/halcy/halcy_pipe $seen"
}

journal_start_entry() {
  journalctl -b -o cat SYSLOG_IDENTIFIER=halcy_tovi-service | grep -m1 -F 'HCWindowsService in OnStart'
}

member_served() { as_user halcycheck-member halcyctl version; }

non_member_without_seat_refused() {
  local status=0 out
  out=$(as_user halcycheck-other halcyctl version 2>&1) || status=$?
  [ "$status" -eq 3 ] || { echo "exit $status: $out"; return 1; }
  echo "$out" | grep -q 'not allowed: .*join halcy-users or use the local seat' || { echo "$out"; return 1; }
  echo "exit 3: $out"
}

# As USER in a login session logind registers as coming from another
# machine (PAM with a remote host, as sshd opens it): the service must read
# the client's session from logind through its sandbox to say "remote".
in_remote_session() {
  python3 - "$@" <<'EOF'
import ctypes, os, pwd, sys
user, command = sys.argv[1], sys.argv[2:]
pam = ctypes.CDLL("libpam.so.0")
CONV = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                        ctypes.c_void_p)
class Conv(ctypes.Structure):
    _fields_ = [("conv", CONV), ("appdata", ctypes.c_void_p)]
no_questions = CONV(lambda *args: 19)  # PAM_CONV_ERR: nothing is asked at session start
conv = Conv(no_questions, None)
handle = ctypes.c_void_p()
PAM_RHOST = 4
if pam.pam_start(b"login", user.encode(), ctypes.byref(conv), ctypes.byref(handle)) != 0 or \
        pam.pam_set_item(handle, PAM_RHOST, b"192.0.2.7") != 0 or \
        pam.pam_open_session(handle, 0) != 0:
    sys.exit("no login session for " + user)
entry = pwd.getpwnam(user)
child = os.fork()
if child == 0:
    os.initgroups(user, entry.pw_gid)
    os.setgid(entry.pw_gid)
    os.setuid(entry.pw_uid)
    os.execvp(command[0], command)
status = os.waitpid(child, 0)[1]
pam.pam_close_session(handle, 0)
pam.pam_end(handle, 0)
sys.exit(os.waitstatus_to_exitcode(status))
EOF
}

non_member_in_a_remote_session_refused() {
  local status=0 out
  out=$(in_remote_session halcycheck-other halcyctl version 2>&1) || status=$?
  [ "$status" -eq 3 ] || { echo "exit $status: $out"; return 1; }
  echo "$out" | grep -q 'not allowed: .*remote one; join halcy-users' || { echo "$out"; return 1; }
  echo "exit 3: $out"
}

member_in_a_remote_session_served() { in_remote_session halcycheck-member halcyctl version; }

# --- emulated keyboards -------------------------------------------------------

use_dropin() {
  mkdir -p "$dropin_dir"
  printf '[Service]\nEnvironment="LD_PRELOAD=%s /opt/halcy-check/libhidsim.so" %s\n' "$1" "$2" \
    >"$dropin_dir/hidsim.conf"
  systemctl daemon-reload
  systemctl restart $service
  wait_for 100 halcyctl version >/dev/null
}

listed_through_the_dropin() {
  use_dropin /opt/halcy-check/libhidsim-probe.so \
    "HIDSIM_DEVICES=alto,basso,corvo HALCY_PROBE_SOCKET=/run/halcy/probe"
  [ "$(keyboards)" -eq 3 ] || { halcyctl list; return 1; }
  halcyctl list | tr -s ' \n' ' '
}

lit_then_restored_after_restart() {
  local model before after lit
  for model in alto basso corvo; do probe "state $model" >"fresh.$model"; done
  { halcyctl key alto 4 ff0000 && halcyctl key basso 4 00ff00 && halcyctl commit basso &&
    halcyctl all corvo 0000ff; } >/dev/null || return 1
  for model in alto basso corvo; do
    probe "state $model" >"lit.$model"
    cmp -s "fresh.$model" "lit.$model" && { echo "$model shows nothing new"; return 1; }
  done
  systemctl restart $service
  wait_for 100 halcyctl version >/dev/null
  [ "$(keyboards)" -eq 3 ] || return 1
  for model in alto basso corvo; do
    probe "state $model" >"restored.$model"
    cmp -s "lit.$model" "restored.$model" || { echo "$model not restored"; return 1; }
  done
  echo "alto, basso and corvo show after the restart what they showed before"
}

# The service cannot see into homes (ProtectHome) and has no right to take
# on the client's identity: the descriptor halcyctl passes is the way in.
firmware_only_its_owner_may_read_flashes() {
  local home=/home/halcycheck-member out
  install -o halcycheck-member -m 600 sample_firmware.hex "$home/firmware.hex"
  out=$(as_user halcycheck-member halcyctl flash alto "$home/firmware.hex" 2>&1) ||
    { echo "$out"; return 1; }
  echo "$out" | tail -1
}

killed_then_restarted_by_systemd() {
  local old new
  old=$(systemctl show $service -p MainPID --value)
  kill -9 "$old"
  for _ in $(seq 150); do
    new=$(systemctl show $service -p MainPID --value)
    [ "$new" != 0 ] && [ "$new" != "$old" ] && systemctl is-active --quiet $service && break
    sleep 0.1
  done
  [ "$new" != 0 ] && [ "$new" != "$old" ] || { systemctl status $service --no-pager; return 1; }
  wait_for 100 halcyctl version >/dev/null || return 1
  echo "pid $old killed, pid $new running, NRestarts=$(systemctl show $service -p NRestarts --value)"
}

# The real udev monitor of the real program, under the unit's sandbox: a
# keyboard plugged is listed after udev's event, one unplugged dropped.
hot_plug_through_the_udev_monitor() {
  # libudev listens only where udev runs; the container has none, so the
  # monitor is told one does, and the events come from us.
  local made_control=
  if [ ! -e /run/udev/control ]; then
    mkdir -p /run/udev && touch /run/udev/control && made_control=yes
  fi
  : >/opt/halcy-check/plugged
  chmod 644 /opt/halcy-check/plugged
  use_dropin /opt/halcy-check/libhidsim-e2e-shim.so \
    "HIDSIM_DEVICES=alto,basso,corvo HIDSIM_E2E_PLUGGED=/opt/halcy-check/plugged"
  local result=0
  [ "$(keyboards)" -eq 3 ] || result=1
  echo corvo >/opt/halcy-check/plugged
  sleep 1
  [ "$(keyboards)" -eq 3 ] || { echo "listed before the event"; result=1; }
  udev_event add 1 && wait_for 50 test "$(keyboards)" -eq 4 || { echo "add not seen"; result=1; }
  : >/opt/halcy-check/plugged
  udev_event remove 2 && wait_for 50 test "$(keyboards)" -eq 3 || { echo "remove not seen"; result=1; }
  [ -n "$made_control" ] && rm -f /run/udev/control
  [ "$result" -eq 0 ] && echo "3 keyboards, 4 after the add event, 3 after the remove event"
  return $result
}

openrgb_bridge_serving() {
  local count
  for _ in $(seq 50); do
    count=$(openrgb_count 2>&1) && [ "$count" = 3 ] && break
    sleep 0.2
  done
  [ "$count" = 3 ] || { echo "controller count: $count"; return 1; }
  echo "127.0.0.1:6742 answers: $count controllers"
}

exposure_of() {
  systemd-analyze security "$1" 2>/dev/null |
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p'
}

exposure_at_most_2_0_as_readme_says() {
  local unit figure said out=
  for unit in $service $bridge; do
    figure=$(exposure_of $unit)
    said=$(sed -n "s/^$unit //p" expected-exposure)
    [ -n "$figure" ] || return 1
    awk -v f="$figure" 'BEGIN { exit !(f <= 2.0) }' || { echo "$unit: $figure"; return 1; }
    [ "$figure" = "$said" ] || { echo "$unit: $figure, README says ${said:-nothing}"; return 1; }
    out="$out$unit $figure, "
  done
  echo "${out%, }"
}

removed_then_purged_leaving_nothing() {
  rm -rf "$dropin_dir"
  systemctl daemon-reload
  dpkg --remove "$package" >/dev/null 2>&1 || { echo "dpkg --remove failed"; return 1; }
  local unit
  for unit in $service $bridge; do
    ! systemctl is-active --quiet $unit || { echo "$unit still runs after remove"; return 1; }
  done
  [ ! -e /run/halcy ] || { echo "/run/halcy left after remove"; return 1; }
  dpkg --purge "$package" >/dev/null 2>&1 || { echo "dpkg --purge failed"; return 1; }
  for name in halcy halcy-users; do
    ! getent group $name >/dev/null || { echo "group $name left"; return 1; }
  done
  ! getent passwd halcy >/dev/null || { echo "account halcy left"; return 1; }
  local left
  # The journal and this check's own unit aside.
  left=$(find /etc /usr /var /run -xdev -iname '*halcy*' -not -path '/var/log/*' 2>/dev/null |
    grep -v 'halcy-check\.service$' || true)
  [ -z "$left" ] || { echo "left: $left"; return 1; }
  left=$(systemctl list-unit-files --no-legend '*halcy*' | grep -v '^halcy-check\.service' || true)
  [ -z "$left" ] || { echo "units left: $left"; return 1; }
  echo "no unit, file, account or group left"
}

# --- the run ------------------------------------------------------------------

if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv not-installed; then
  dpkg --purge "$package" >/dev/null 2>&1
fi
check "installation says in one line what policy-rc.d kept from starting" \
  installation_says_what_policy_rc_d_kept_back
check "install the package" install_package
useradd --create-home --shell /usr/sbin/nologin halcycheck-member
chmod 700 /home/halcycheck-member
usermod -aG halcy-users halcycheck-member
useradd --no-create-home --shell /usr/sbin/nologin halcycheck-other
check "both units active and enabled" units_active_and_enabled
check "READY=1 reached (Type=notify)" ready_through_notify
check "socket owner, group and mode" socket_owner_group_mode
check "journal has the start entry" journal_start_entry
check "a member of halcy-users is served" member_served
check "a non-member without a seat session is refused" non_member_without_seat_refused
check "a non-member in a remote login session is refused as remote" \
  non_member_in_a_remote_session_refused
check "a member in a remote login session is served" member_in_a_remote_session_served
check "emulated keyboards through a drop-in listed" listed_through_the_dropin
check "lit, and restored after systemctl restart" lit_then_restored_after_restart
check "a firmware file only its owner may read, in the owner's home, flashes" \
  firmware_only_its_owner_may_read_flashes
check "kill -9, then systemd's restart" killed_then_restarted_by_systemd
check "hot-plug through the udev monitor under the unit's sandbox" hot_plug_through_the_udev_monitor
check "halcy-openrgb serving" openrgb_bridge_serving
check "systemd-analyze security exposure at most 2.0, as README says" \
  exposure_at_most_2_0_as_readme_says
# The remote sessions left each user's service manager running.
for user in halcycheck-member halcycheck-other; do
  systemctl stop "user@$(id -u $user).service" 2>/dev/null
  userdel --remove $user 2>/dev/null
done
check "remove and purge leave nothing" removed_then_purged_leaving_nothing
echo "systemd checks: $passes passed, $failures failed"

#!/usr/bin/env bash
# Runs a command beside a real Avahi daemon that lives in a network namespace of its own, so its
# multicast DNS traffic never leaves the test:
#   tests/net/avahi-netns.sh COMMAND [ARGS...]
# The namespace has a veth pair (v0, v1) with multicast on, a private /run, a private system D-Bus
# whose socket is in a temporary folder, and the host name "gwhost". The command runs inside with
# DBUS_SYSTEM_BUS_ADDRESS pointing at that bus and GW_AVAHI_NETNS=1 (GW_AVAHI_HOST holds the host
# name the daemon announces). When the namespace or the daemon cannot be had, the command still
# runs, with GW_AVAHI_SKIP holding the reason, so the tests that need the daemon skip and say why.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

if [ "${GW_AVAHI_INSIDE:-}" != 1 ]; then
  reason=""
  if [ "$(id -u)" -ne 0 ]; then
    reason="not root (a network namespace and a private /run need root)"
  else
    for tool in unshare ip dbus-daemon avahi-daemon avahi-publish; do
      command -v "$tool" >/dev/null 2>&1 || { reason="$tool is not installed (scripts/deps.sh installs it)"; break; }
    done
  fi
  if [ -z "$reason" ] && ! unshare --net --mount --uts true 2>/dev/null; then
    reason="unshare --net --mount --uts is refused here (no namespaces in this container)"
  fi
  if [ -n "$reason" ]; then
    echo "avahi-netns: $reason; running without the daemon" >&2
    GW_AVAHI_SKIP="$reason" exec "$@"
  fi
  exec env GW_AVAHI_INSIDE=1 unshare --net --mount --uts --propagation private "$0" "$@"
fi

# Inside the new namespaces from here on.
work=$(mktemp -d /tmp/gw-avahi.XXXXXX)
dbus_pid=""
avahi_pid=""
cleanup() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null && wait "$avahi_pid" 2>/dev/null
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null && wait "$dbus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Runs the command without the daemon, saying why.
fail_setup() {
  local reason=$1
  shift
  echo "avahi-netns: $reason; running without the daemon" >&2
  [ -f "$work/avahi.log" ] && sed 's/^/  avahi: /' "$work/avahi.log" >&2
  GW_AVAHI_SKIP="$reason" "$@"
}

hostname gwhost
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus
ip link set lo up
if ! { ip link add v0 type veth peer name v1 && ip link set v0 multicast on up && ip link set v1 multicast on up &&
       ip addr add 169.254.10.1/16 dev v0 && ip addr add 169.254.10.2/16 dev v1; }; then
  fail_setup "no veth link in the namespace (ip link add ... type veth failed)" "$@"
  exit $?
fi

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$work/avahi-daemon.conf" <<CONF
[server]
host-name=gwhost
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0,v1
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
CONF

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
dbus_pid=$!
for _ in $(seq 100); do [ -S "$work/system_bus_socket" ] && break; sleep 0.05; done
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi-daemon.conf" >"$work/avahi.log" 2>&1 &
avahi_pid=$!
# The daemon is ready once its server has come up on the bus.
ready=""
for _ in $(seq 200); do
  if ! kill -0 "$avahi_pid" 2>/dev/null; then break; fi
  if grep -q "Server startup complete" "$work/avahi.log"; then ready=1; break; fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  fail_setup "avahi-daemon did not start in the namespace" "$@"
  exit $?
fi

export GW_AVAHI_NETNS=1 GW_AVAHI_HOST=gwhost
"$@"

#!/usr/bin/env bash
# Builds the Debian packages (scripts/build-deb.sh, lintian included), installs them with apt-get into
# a throwaway Debian root made by debootstrap, and checks the files, the user, the permissions and the
# unit. Then it boots that root under systemd-nspawn: the service reaches "active" through
# Type=notify, a SIGSTOP makes the watchdog restart it, and a stop saves the settings; where nspawn
# cannot boot it, systemd-analyze verify checks the installed unit instead. Last, an upgrade keeps a
# settings file changed by the user and restarts a running service, remove stops it and keeps the
# data, purge takes the data and the user.
# Usage: deb-install.sh SOURCE_DIR. Exit 77 (skipped) where it cannot run: not root, or a tool missing.
# The debootstrap root and the packages apt fetched are kept in build/deb/cache for the next run.
set -euo pipefail

source_dir="$(cd -- "$1" && pwd)"
skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, systemd-nspawn)"
for tool in debootstrap dpkg-buildpackage lintian help2man; do
    command -v "$tool" >/dev/null || skip "$tool is missing: scripts/deps.sh installs it"
done

deb="$source_dir/build/deb"
cache="$deb/cache"
user=opc-gsm-gateway
state=/var/lib/opc-gsm-gateway
unit=opc-gsm-gateway.service
failures=0
step() { echo "== $*"; }
ok() { echo "ok: $*"; }
bad() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

# GW_DEB_REUSE=1 takes the packages build/deb already holds (while working on this script).
if [ "${GW_DEB_REUSE:-0}" = 1 ] && ls "$deb"/opc-gsm-gateway_*.deb >/dev/null 2>&1; then
    step "taking the packages in $deb"
else
    step "building the packages"
    "$source_dir/scripts/build-deb.sh"
fi
service_deb="$(ls -1 "$deb"/opc-gsm-gateway_*.deb)"
host_deb="$(ls -1 "$deb"/opc-gsm-gateway-host_*.deb)"
version="$(dpkg-deb -f "$service_deb" Version)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

# The Debian archive this machine uses, and its release.
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
mirror="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -oE 'https?://[^ ]+/debian/?( |$)' | head -1 | tr -d ' ' || true)"
mirror="${mirror:-http://deb.debian.org/debian}"

mkdir -p -- "$cache/archives/partial"
base="$cache/$codename-base.tar"
if [ ! -f "$base" ]; then
    step "debootstrap $codename from $mirror (kept in $base)"
    fresh="$(mktemp -d -- "$cache/bootstrap.XXXXXX")"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$codename" "$fresh/root" "$mirror"
    tar -C "$fresh/root" -cf "$base.part" .
    mv -- "$base.part" "$base"
    rm -rf --one-file-system -- "$fresh"
fi

root="$(mktemp -d /var/tmp/gw-deb-root.XXXXXX)"
mounts=()
nspawn_pid=
unmount_all() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount -- "${mounts[$i]}" 2>/dev/null || umount -l -- "${mounts[$i]}" || true
    done
    mounts=()
}
stop_container() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    nspawn_pid=
}
cleanup() {
    stop_container
    unmount_all
    # Never below a mount point that is still there.
    if ! grep -qF " $root/" /proc/mounts; then rm -rf --one-file-system -- "$root"; fi
}
trap cleanup EXIT
chmod 0755 "$root"
tar -C "$root" -xf "$base"
cp -- /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p -- "$root/opt/debs"
cp -- "$service_deb" "$host_deb" "$root/opt/debs/"

bind_for_chroot() {
    mount -t proc proc "$root/proc" && mounts+=("$root/proc")
    mount --bind /dev "$root/dev" && mounts+=("$root/dev")
    mount --bind "$cache/archives" "$root/var/cache/apt/archives" && mounts+=("$root/var/cache/apt/archives")
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

step "apt-get install ./$(basename "$service_deb") ./$(basename "$host_deb") into a $codename root"
bind_for_chroot
in_root apt-get -qq update
in_root sh -c "cd /opt/debs && apt-get install -y -q --no-install-recommends ./$(basename "$service_deb") ./$(basename "$host_deb")"

step "files, user, permissions, unit"
for f in /usr/bin/gateway-service /usr/bin/gateway-host "/usr/lib/$multiarch/opc-gsm-gateway/gateway-host"; do
    check "$f is an executable" test -x "$root$f"
done
for f in "/usr/lib/$multiarch/opc-gsm-gateway/sms.so" "/lib/systemd/system/$unit" \
    /usr/lib/sysusers.d/opc-gsm-gateway.conf /usr/share/opc-gsm-gateway/gateway-host.ini \
    /usr/share/doc/opc-gsm-gateway/examples/77-gsm-modem.rules /usr/share/man/man1/gateway-service.1.gz \
    /usr/share/man/man1/gateway-host.1.gz; do
    check "$f is there" test -e "$root$f"
done
check "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/$unit"
man_page="$(zcat "$root/usr/share/man/man1/gateway-service.1.gz")"
check "the manual page of gateway-service has its options and the state folder" \
    eval 'grep -q -- "config" <<<"$man_page" && grep -qF "$state" <<<"$man_page"'
check "gateway-service runs in the root (its libraries are there)" \
    eval 'in_root gateway-service --help | grep -q -- --settings'
IFS=: read -r _ _ uid _ _ home shell <<<"$(in_root getent passwd "$user")"
check "the user $user is a system user ($uid) with home $home and shell $shell" \
    test -n "$uid" -a "${uid:-1000}" -lt 1000 -a "$home" = "$state" -a "$shell" = /usr/sbin/nologin
check "$state is 750 $user:$user" test "$(in_root stat -c '%a %U:%G' "$state")" = "750 $user:$user"
check "the default settings are 600 $user:$user" \
    test "$(in_root stat -c '%a %U:%G' "$state/gateway-host.ini")" = "600 $user:$user"
check "the unit runs /usr/bin/gateway-service" grep -q '^ExecStart=/usr/bin/gateway-service ' "$root/lib/systemd/system/$unit"
exposure="$(in_root systemd-analyze security --offline=true "/lib/systemd/system/$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
check "systemd-analyze security rates the unit ${exposure:-?} (under 3.0)" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e < 3.0) }'

step "gateway-host for a user: a host folder of their own, the module registered"
in_root useradd --create-home engineer
in_root runuser -u engineer -- env HOME=/home/engineer QT_QPA_PLATFORM=offscreen gateway-host --typelib >"$root/root/typelib.json"
check "the control's type description comes through the registered module" grep -q 'IKvDelCtlEvents' "$root/root/typelib.json"
check "the user's record names the installed module" \
    grep -qF "\"module\": \"/usr/lib/$multiarch/opc-gsm-gateway/sms.so\"" "$root"/home/engineer/.local/share/opc-gsm-gateway/controls/*.json
check "the host runs from the user's host folder" \
    cmp -s "$root/usr/lib/$multiarch/opc-gsm-gateway/gateway-host" "$root/home/engineer/.local/share/opc-gsm-gateway/host/gateway-host"

# The settings and data of a gateway at work, with a settings file the user changed.
sed -i -e 's/^recv=.*/recv=750/' "$root$state/gateway-host.ini"
cp -- "$source_dir/assets/demo/channels.ini" "$root$state/channels.ini"
mkdir -p -- "$root$state/outbox" "$root$state/pki/trusted/certs"
echo "an SMS waiting" >"$root$state/outbox/0001.sms"
echo "a trusted certificate" >"$root$state/pki/trusted/certs/server.der"
in_root chown -R "$user:$user" "$state"
cp -- "$root$state/gateway-host.ini" "$root/root/settings-before-upgrade.ini"

# The next version: this package again with a higher version, so that dpkg runs every maintainer
# script of an upgrade (prerm upgrade, postinst configure <old version>) over the installed one.
newer_version="$version+1"
unpacked="$(mktemp -d)"
dpkg-deb -R "$service_deb" "$unpacked/pkg"
sed -i -e "s/^Version: .*/Version: $newer_version/" "$unpacked/pkg/DEBIAN/control"
newer_deb="opc-gsm-gateway_${newer_version}_$(dpkg --print-architecture).deb"
dpkg-deb -b --root-owner-group "$unpacked/pkg" "$root/opt/debs/$newer_deb" >/dev/null
rm -rf -- "$unpacked"
unmount_all

in_container() {
    nsenter --target "$container_pid" --mount --uts --ipc --net --pid --root --wd -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
wait_for() { # wait_for SECONDS DESCRIPTION COMMAND...: polls until the command succeeds
    local seconds="$1" what="$2"
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            bad "$what (not within $seconds s)"
            return 1
        fi
        sleep 0.5
    done
    ok "$what"
}
unit_is() { [ "$(in_container systemctl show -P "$1" "$unit")" = "$2" ]; }
booted() { in_container systemctl is-system-running | grep -qE '^(running|degraded)$'; }

container_pid=
if command -v systemd-nspawn >/dev/null; then
    step "booting the root under systemd-nspawn"
    # No machined here: the container is neither registered nor given a scope of its own.
    systemd-nspawn --quiet --directory="$root" --register=no --keep-unit --private-network --boot \
        </dev/null >"$deb/nspawn-console.log" 2>&1 &
    nspawn_pid=$!
    for _ in $(seq 1 100); do
        container_pid="$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -1 || true)"
        [ -n "$container_pid" ] && [ "$(cat "/proc/$container_pid/comm" 2>/dev/null)" = systemd ] && break
        container_pid=
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.2
    done
fi
if [ -n "$container_pid" ] && wait_for 120 "the container booted" booted; then
    step "the service under systemd"
    check "systemctl start returns once the service said READY=1" in_container systemctl start "$unit"
    check "the unit is active" eval '[ "$(in_container systemctl is-active "$unit")" = active ]'
    check "through Type=notify" unit_is Type notify
    status="$(in_container systemctl show -P StatusText "$unit")"
    check "the service tells its status over the notify socket: $status" test -n "$status"

    pid="$(in_container systemctl show -P MainPID "$unit")"
    in_container systemctl kill --kill-whom=main --signal=SIGSTOP "$unit"
    # WatchdogSec=30s, then RestartSec=5s.
    wait_for 90 "a SIGSTOP makes the watchdog restart the service" \
        eval '[ "$(in_container systemctl show -P NRestarts "$unit")" -ge 1 ] &&
              [ "$(in_container systemctl is-active "$unit")" = active ] &&
              [ "$(in_container systemctl show -P MainPID "$unit")" != "$pid" ]'
    check "the journal tells the watchdog timeout" \
        eval 'in_container journalctl -u "$unit" --no-pager | grep -q "Watchdog timeout"'

    # With the file gone, only the save on stop can bring it back.
    in_container cp -p "$state/gateway-host.ini" /root/settings-running.ini
    in_container rm "$state/gateway-host.ini"
    check "systemctl stop returns" in_container systemctl stop "$unit"
    check "the stop saved the settings" test -s "$root$state/gateway-host.ini"
    check "the journal tells the save" \
        eval 'in_container journalctl -u "$unit" --no-pager | grep -qF "saved $state/gateway-host.ini"'
    in_container cp -p /root/settings-running.ini "$state/gateway-host.ini"

    step "upgrade, remove and purge under systemd"
    in_container systemctl start "$unit"
    pid="$(in_container systemctl show -P MainPID "$unit")"
    in_container apt-get install -y -q --no-install-recommends "/opt/debs/$newer_deb"
    check "the upgrade installed $newer_version" \
        eval '[ "$(in_container dpkg-query -W -f="\${Version}" opc-gsm-gateway)" = "$newer_version" ]'
    check "the upgrade restarted the running service" \
        eval '[ "$(in_container systemctl is-active "$unit")" = active ] &&
              [ "$(in_container systemctl show -P MainPID "$unit")" != "$pid" ]'
    run_package_ops() { in_container "$@"; }
else
    if [ -n "$nspawn_pid" ]; then
        echo "systemd-nspawn could not boot the root here (see $deb/nspawn-console.log)"
        stop_container
    else
        echo "systemd-nspawn is missing (package systemd-container): the service is not booted"
    fi
    step "systemd-analyze verify on the installed unit instead"
    bind_for_chroot
    out="$(in_root systemd-analyze verify --man=no "/lib/systemd/system/$unit" 2>&1)" && [ -z "$out" ] &&
        ok "systemd-analyze verify accepts the installed unit" || bad "systemd-analyze verify: $out"
    step "upgrade, remove and purge in the chroot"
    in_root apt-get install -y -q --no-install-recommends "/opt/debs/$newer_deb"
    check "the upgrade installed $newer_version" \
        test "$(in_root dpkg-query -W -f='${Version}' opc-gsm-gateway)" = "$newer_version"
    run_package_ops() { in_root "$@"; }
fi

# Under systemd the running service has written the file back since; in the chroot it is the very
# file.
check "the upgrade kept the settings file the user changed" grep -qx 'recv=750' "$root$state/gateway-host.ini"
if [ -z "$container_pid" ]; then
    check "the upgrade left the settings file as it was" \
        cmp -s "$root/root/settings-before-upgrade.ini" "$root$state/gateway-host.ini"
fi
# The service may have set the test's message aside as unreadable (outbox/damaged/): it is kept.
kept_data() {
    test -s "$root$state/channels.ini" -a -s "$root$state/pki/trusted/certs/server.der" &&
        [ -n "$(find "$root$state/outbox" -name '0001.sms*' -size +0)" ]
}
check "the upgrade kept the channels, the outbox and the certificates" kept_data

run_package_ops apt-get remove -y -q opc-gsm-gateway
check "remove took the program" test ! -e "$root/usr/bin/gateway-service"
check "remove kept the settings, channels, outbox and certificates" eval 'test -s "$root$state/gateway-host.ini" && kept_data'
check "remove kept the user" run_package_ops getent passwd "$user"
if [ -n "$container_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    check "remove stopped the service" eval '! in_container systemctl is-active --quiet "$unit"'
fi
run_package_ops apt-get purge -y -q opc-gsm-gateway
check "purge took $state" test ! -e "$root$state"
check "purge took the user" eval '! run_package_ops getent passwd "$user"'
check "purge took the group" eval '! run_package_ops getent group "$user"'

stop_container
unmount_all
if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "every check passed"

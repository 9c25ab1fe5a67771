#!/usr/bin/env bash
# Installs gateway-service as the systemd service opc-gsm-gateway: builds it when it is not built
# yet, installs the binary, creates the service user, installs the unit and reloads systemd.
# Run as root. PREFIX (default /usr/local) is where the binary goes; BUILD_DIR the build tree.
# With DESTDIR set, the files are staged under it and the user and systemd are left alone.
set -euo pipefail

here="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
prefix="${PREFIX:-/usr/local}"
destdir="${DESTDIR:-}"
user=opc-gsm-gateway
unit_name=opc-gsm-gateway.service

# The prefix ends up in the unit's ExecStart: a plain absolute path only.
if [[ ! "$prefix" =~ ^/[A-Za-z0-9._/-]*$ ]]; then
    echo "PREFIX must be a plain absolute path: $prefix" >&2
    exit 1
fi
if [[ -z "$destdir" && "$(id -u)" -ne 0 ]]; then
    echo "run as root: sudo $0" >&2
    exit 1
fi

binary="$build/bin/gateway-service"
if [[ ! -x "$binary" ]]; then
    echo "Building gateway-service in $build"
    # Built as the user who called sudo, so the build tree stays theirs.
    as_user=()
    if [[ -n "${SUDO_USER:-}" && "$(id -u)" -eq 0 ]]; then as_user=(sudo -u "$SUDO_USER" --); fi
    "${as_user[@]}" cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "${as_user[@]}" cmake --build "$build" --target gateway-service
fi

install -D -m 0755 -- "$binary" "$destdir$prefix/bin/gateway-service"
unit_tmp="$(mktemp)"
trap 'rm -f -- "$unit_tmp"' EXIT
sed -e "s|/usr/local/bin/gateway-service|$prefix/bin/gateway-service|" -- "$here/packaging/$unit_name" >"$unit_tmp"
install -D -m 0644 -- "$unit_tmp" "$destdir/etc/systemd/system/$unit_name"

if [[ -n "$destdir" ]]; then
    echo "Staged under $destdir; the user $user and systemd were left alone"
    exit 0
fi
if ! getent passwd "$user" >/dev/null; then
    useradd --system --user-group --home-dir "/var/lib/$user" --no-create-home --shell /usr/sbin/nologin -- "$user"
fi
# The state folder systemd manages (StateDirectory=); made now so the files can go in before the first start.
install -d -m 0750 -o "$user" -g "$user" -- "/var/lib/$user"
systemctl daemon-reload
echo "Installed. Put the settings file and channels.ini into /var/lib/$user (owned by $user),"
echo "then: systemctl enable --now $unit_name; journalctl -u $unit_name -f"

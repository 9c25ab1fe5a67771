#!/usr/bin/env bash
# systemd-analyze verify on a copy of the unit that runs the built gateway-service: any complaint
# (an unknown key, a bad value, a missing binary) fails. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
unit="$1"
binary="$2"
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is missing (Debian's systemd package): the unit is not verified"
    exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf -- "$dir"' EXIT
sed -e "s|/usr/local/bin/gateway-service|$binary|" -- "$unit" >"$dir/opc-gsm-gateway.service"
if ! out="$(systemd-analyze verify "$dir/opc-gsm-gateway.service" 2>&1)" || [[ -n "$out" ]]; then
    echo "systemd-analyze verify complains:"
    echo "$out"
    exit 1
fi
echo "systemd-analyze verify accepts the unit"

#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the host application with the
# control on the built-in simulation server. Without a display it runs offscreen and logs.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
export GATEWAY_DEMO=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running on the offscreen platform; the control logs what it does."
  export QT_QPA_PLATFORM=offscreen
fi
exec build/bin/gateway-host "$@"

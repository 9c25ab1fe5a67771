#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the host application with the
# control on the built-in simulation server. Without a display it runs offscreen and logs.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
# The host and the control it runs, and the service and modem simulator the README names;
# ./test.sh builds the rest.
scripts/build.sh gateway-host sms gateway-service modemsim
# A first start gets a ready demo: the simulation server connected, a few channels whose
# signals cross their limits now and then, the alarm report on; modem and TCP off.
if [ ! -f build/bin/gateway-host.ini ]; then
  echo "First start: seeding the demo configuration beside build/bin/gateway-host"
  install -m 600 assets/demo/gateway-host.ini build/bin/gateway-host.ini
  [ -f build/bin/channels.ini ] || install -m 644 assets/demo/channels.ini build/bin/channels.ini
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running on the offscreen platform; the control logs what it does."
  export QT_QPA_PLATFORM=offscreen
fi
export QT_LOGGING_RULES="${QT_LOGGING_RULES:-gateway.debug=false}"
# The host finds the control through its registration record: register the module just built.
build/bin/gateway-host --register "$PWD/build/bin/sms.so"
exec build/bin/gateway-host "$@"

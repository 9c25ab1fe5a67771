#!/usr/bin/env bash
# Installs what the build, the tests and the host need on Debian 12 (only what is missing).
set -euo pipefail
PKGS=(cmake g++ ninja-build ccache pkg-config
      qt6-base-dev qt6-serialport-dev qt6-multimedia-dev qt6-websockets-dev libqt6svg6
      libqcustomplot-dev libsndfile1-dev libjpeg62-turbo-dev libavahi-client-dev libbenchmark-dev libssl-dev
      libmosquitto-dev libprotobuf-dev protobuf-compiler mosquitto openssl
      avahi-daemon avahi-utils dbus-daemon iproute2
      libgl1-mesa-dev xvfb xauth socat fonts-dejavu-core binutils systemd
      clang libclang-rt-14-dev
      chromium
      debhelper help2man lintian debootstrap systemd-container)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The node-opcua server the OPC UA tests talk to, from its lockfile: offline from npm's cache once the
# cache holds it. Without Node.js or npm that test skips and says why.
peer=tests/support/opcua-peer
if command -v npm >/dev/null && [ "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ]; then
  (cd "$peer" && { npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund; }) ||
    echo "node-opcua could not be installed in $peer: tst_uapeer will skip"
fi
# The Eclipse Tahu decoder the MQTT tests check our Sparkplug B payloads against, the same way.
decoder=tests/support/sparkplug-decode
if command -v npm >/dev/null && [ "$decoder/package-lock.json" -nt "$decoder/node_modules/.package-lock.json" ]; then
  (cd "$decoder" && { npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund; }) ||
    echo "sparkplug-payload could not be installed in $decoder: tst_sparkplug's cross-check will skip"
fi
# puppeteer-core, which drives Debian's Chromium through the web view (it downloads no browser), the
# same way. Without it or Chromium the browser test skips and says why.
browser=tests/support/webview-browser
if command -v npm >/dev/null && [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  (cd "$browser" && { PUPPETEER_SKIP_DOWNLOAD=1 npm ci --offline --no-audit --no-fund >/dev/null 2>&1 ||
    PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund; }) ||
    echo "puppeteer-core could not be installed in $browser: tst_webbrowser will skip"
fi

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd build
# The Debian package test (label deb) builds the gateway a second time, with Debian's flags, and
# boots a Debian root: only with GW_TEST_DEB=1 (or run it alone: ctest -L deb).
skip=(-LE deb)
[ "${GW_TEST_DEB:-0}" = 1 ] && skip=()
ctest --output-on-failure -j2 --timeout 600 "${skip[@]}"

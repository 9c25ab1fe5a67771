#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the tree (the files git knows, as they are in the
# working tree; no build output) into build/deb/:
#   opc-gsm-gateway_<version>_<arch>.deb       the service, its unit, user and state folder
#   opc-gsm-gateway-host_<version>_<arch>.deb  gateway-host and the control's module
# In a git checkout the version is the changelog's followed by +git<commits>.<hash>, so the package
# of a later commit upgrades the one of an earlier commit. Lintian then checks the packages and fails
# the build on an error (GW_DEB_LINTIAN=0 skips it). Needs what scripts/deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$root/build/deb"
# Always the same folder: the compiler cache hits again on the next build (the flags hold the path).
work="$out/src"
src="$work/opc-gsm-gateway"
rm -rf -- "$work"
mkdir -p -- "$src"

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -
  version="$(cd "$src" && dpkg-parsechangelog -S Version)+git$(git -C "$root" rev-list --count HEAD).$(git -C "$root" rev-parse --short=8 HEAD)"
  sed -i -e "1s/([^)]*)/($version)/" "$src/debian/changelog"
else
  tar -C "$root" --exclude='./build*' --exclude='*/node_modules' -cf - . | tar -C "$src" -xf -
  version="$(cd "$src" && dpkg-parsechangelog -S Version)"
fi
echo "Building opc-gsm-gateway $version in $src"

# debhelper gives the build a HOME of its own: the cache is named explicitly so that it stays warm.
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true
fi
(cd "$src" && dpkg-buildpackage -b -us -uc -J"$(nproc)")

arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
rm -f -- "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv -- "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
rm -rf -- "$work"
changes="$out/opc-gsm-gateway_${version}_${arch}.changes"
if [ "${GW_DEB_LINTIAN:-1}" != 0 ]; then
  echo "lintian:"
  lintian --fail-on error --info "$changes"
fi
ls -1 "$out"/*.deb

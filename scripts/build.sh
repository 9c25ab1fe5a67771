#!/usr/bin/env bash
# Configures and builds into build/: the given targets, or everything when none are named.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys on paths below the checkout, not on where the checkout lies: a second
# clone on the same machine builds from the cache. (ccache refuses CCACHE_HASHDIR=false: hash_dir is
# turned off by CCACHE_NOHASHDIR.)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi

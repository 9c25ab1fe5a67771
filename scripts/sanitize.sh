#!/usr/bin/env bash
# Builds the tests and the fuzz harnesses with clang's address and undefined-behaviour sanitizers
# in build-san, runs every test, then replays the fuzz corpora (fuzz/corpus/<name>/).
#   scripts/sanitize.sh              the whole check, as CI runs it
#   scripts/sanitize.sh --fuzz 600   builds only the harnesses, replays the corpora, then fuzzes
#                                    each harness for 600 seconds; new inputs go to
#                                    build-san/fuzz-corpus/<name>/, failing ones to build-san/fuzz-crashes/
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys on paths below the checkout, not on where the checkout lies: a second
# clone on the same machine builds from the cache. (ccache refuses CCACHE_HASHDIR=false: hash_dir is
# turned off by CCACHE_NOHASHDIR.)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

fuzzSeconds=0
if [ "${1:-}" = "--fuzz" ]; then
  fuzzSeconds=${2:?"--fuzz needs the seconds to fuzz each harness"}
fi

scripts/deps.sh
B=build-san
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g" \
  -DGW_BUILD_BENCH=OFF -DGW_FUZZ=ON >/dev/null

fuzzers=()
for f in fuzz/fuzz_*.cpp; do fuzzers+=("$(basename "$f" .cpp)"); done

# Leaks are checked too; Qt and fontconfig have needed no suppressions so far.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

if [ "$fuzzSeconds" = 0 ]; then
  # Everything but the benchmarks: the tests, and the host, module and tools some of them run.
  cmake --build "$B" -j2
  # Not the Debian package test: it builds its own packages, with no sanitizer.
  (cd "$B" && ctest --output-on-failure -j2 -LE deb)
else
  cmake --build "$B" -j2 --target "${fuzzers[@]}"
fi

# A slow input (the secured-channel harness makes its RSA keys on the first one) is reported into
# build-san, never into the checkout.
mkdir -p "$B/fuzz-replay"
for f in "${fuzzers[@]}"; do
  name=${f#fuzz_}
  echo "Replaying fuzz/corpus/$name"
  "$B/fuzz/$f" -runs=0 -artifact_prefix="$B/fuzz-replay/$name-" "fuzz/corpus/$name"
done

if [ "$fuzzSeconds" != 0 ]; then
  mkdir -p "$B/fuzz-crashes"
  for f in "${fuzzers[@]}"; do
    name=${f#fuzz_}
    mkdir -p "$B/fuzz-corpus/$name"
    echo "Fuzzing $name for $fuzzSeconds s"
    "$B/fuzz/$f" -max_total_time="$fuzzSeconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$B/fuzz-crashes/$name-" "$B/fuzz-corpus/$name" "fuzz/corpus/$name"
  done
fi

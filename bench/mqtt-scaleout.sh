#!/bin/sh
# Scale-out of the MQTT outlet on this machine: one Mosquitto, N headless gateway-host processes of
# 1,000 simulated items changing every 100 ms each, one subscriber, for each N given (5 10 20 unless
# told). bench_mqtt --scale does the work: it registers the module in a private XDG_DATA_HOME, gives
# every gateway its own folder, settings file and simulation.txt, and prints what the broker and the
# subscriber see.
#   bench/mqtt-scaleout.sh [BUILD_DIR] [SECONDS] [N ...]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-30}
[ $# -gt 2 ] && shift 2 || set -- 5 10 20
bench="$build/bin/bench_mqtt"
[ -x "$bench" ] || { echo "$bench is missing: build the bench_mqtt target first" >&2; exit 1; }
[ -x "$build/bin/gateway-host" ] && [ -f "$build/bin/sms.so" ] || { echo "gateway-host and sms.so are missing in $build/bin" >&2; exit 1; }
export QT_QPA_PLATFORM=offscreen
for n in "$@"; do
    "$bench" --scale "$n" --items 1000 --seconds "$seconds" --warm-up 15
done

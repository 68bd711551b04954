#!/usr/bin/env bash
# What the check against replayed requests costs: the load benchmark with requests each
# sealed once (FRESH), against one server with the replay window on and one with it off,
# side by side in one run.
# Usage: bench/replay_cost.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): FRESH (20000 requests of each kind), CONNECTIONS (16),
# SECONDS_PER_RUN (10), PAYLOAD (256), WINDOWS ("600 0": the replay windows, in the order
# they run; the second server tends to read cheaper on a shared machine, so run both
# orders).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
need_executables "$build"/{kestosrv/kestosrv,bench/bench_load}

start_redis redis
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for window in ${WINDOWS:-600 0}; do
  REPLAYWINDOW=$window start_kestosrv "$build/kestosrv/kestosrv" "srv-$window" \
    "redis://127.0.0.1:$redis_port" disabled
  echo "== replaywindow $window (kestosrv pid $srv_pid)"
  FRESH="${FRESH:-20000}" "$build/bench/bench_load" "$srv_port" "$srv_pid" "${CONNECTIONS:-16}" \
    "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}"
  stop_process "$srv_pid"
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

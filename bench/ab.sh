#!/usr/bin/env bash
# The load benchmark against two builds of kestosrv, one after the other on one
# redis-server, in one run: for comparing a change with what it changes (the load
# generator is the second build's). Prints the machine's load before and after.
# Usage: bench/ab.sh BUILD_BEFORE BUILD_AFTER
# Settings (environment): CONNECTIONS (16), SECONDS_PER_RUN (10), PAYLOAD (256),
# REPLAYWINDOW (0).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
before="$(cd "$1" && pwd)"
after="$(cd "$2" && pwd)"
need_executables "$before/kestosrv/kestosrv" "$after"/{kestosrv/kestosrv,bench/bench_load}

start_redis redis
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for side in before after; do
  build="$before"
  [[ "$side" == after ]] && build="$after"
  start_kestosrv "$build/kestosrv/kestosrv" "srv-$side" "redis://127.0.0.1:$redis_port" disabled
  echo "== $side: $build (kestosrv pid $srv_pid, load average $(cut -d' ' -f1-3 /proc/loadavg))"
  METRICS_PORT="$metrics_port" REDIS_PORT="$redis_port" "$after/bench/bench_load" "$srv_port" \
    "$srv_pid" "${CONNECTIONS:-16}" "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}"
  stop_process "$srv_pid"
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

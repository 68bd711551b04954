#!/usr/bin/env bash
# What the least server of this protocol costs on this machine, beside kestosrv, under the
# same load generator: bench_bare_server does an empty request's envelope work with no
# checks, its round trips to Redis and its HTTP exchange, and nothing else (see
# bench/bare_server.cpp). Prints server CPU per request and its ratio to the public-key
# floor of the same run, for an empty request (1 round trip of 1 command) and for the
# shape of a store + pull (2 round trips of 16 commands, a larger answer), then kestosrv's
# own figures.
# Usage: bench/bare_floor.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): CONNECTIONS (16), SECONDS_PER_RUN (10), SERVER_CPUS (a taskset
# list for both servers, e.g. "2,3").
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
need_executables "$build"/{kestosrv/kestosrv,bench/bench_load,bench/bench_bare_server}

start_redis redis
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# bare_run NAME TRIPS PIPELINE REPLY: one bare server of that shape under the empty load.
bare_run() {
  local port pid
  port="$(free_port)"
  TRIPS="$2" PIPELINE="$3" REPLY="$4" ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} \
    "$build/bench/bench_bare_server" "$port" "$redis_port" >"$work/bare.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do port_open "$port" && break; sleep 0.05; done
  echo "== bare server, $1 ($2 round trips of $3 commands, $4-octet answer)"
  EMPTY_ONLY=1 "$build/bench/bench_load" "$port" "$pid" "${CONNECTIONS:-16}" \
    "${SECONDS_PER_RUN:-10}" | grep -E 'requests/s|CPU/request'
  stop_process "$pid"
}
bare_run "empty request" 1 1 600
bare_run "store + pull" 2 16 900

echo "== kestosrv"
start_kestosrv "$build/kestosrv/kestosrv" srv "redis://127.0.0.1:$redis_port" disabled
METRICS_PORT="$metrics_port" REDIS_PORT="$redis_port" "$build/bench/bench_load" "$srv_port" \
  "$srv_pid" "${CONNECTIONS:-16}" "${SECONDS_PER_RUN:-10}" | grep -E '^[a-z]|CPU/request|floor again'
stop_process "$srv_pid"

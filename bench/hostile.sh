#!/usr/bin/env bash
# Figures for hostile clients against one kestosrv binary on loopback: password hashing
# under load, one pull naming many lookup keys, log shipping to a slow collector, and the
# HTTP layer's own (bodies trickled to hold the connection cap, request heads never
# finished on the operators' listener, clients that half-close after their request).
# Usage: bench/hostile.sh [KESTOSRV_BINARY] [BUILD_DIR]   (defaults: ./build's)
#        ONLY=http bench/hostile.sh ...   the HTTP layer's figures alone (about 2 minutes;
#                                         DRIP_SECONDS, 80 by default, sets the longest part;
#                                         DRIP_PAUSE_MS, 1000, how soon a closed drip returns)
# Run it against the binary before and after a change to compare the two.
# The collector stand-in listens on 127.0.0.1:3100, the build's default push URL.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${2:-$root/build}" && pwd)"
binary="$(realpath "${1:-$build/kestosrv/kestosrv}")"
bench="$build/bench/bench_hostile"
need_executables "$binary" "$bench"

start_redis redis

servers=0
# start_server LOGLEVEL: a fresh server (and key pair) in its own directory.
start_server() {
  servers=$((servers + 1))
  start_kestosrv "$binary" "srv-$servers" "redis://127.0.0.1:$redis_port" "$1"
}

echo "== $binary"

if [[ "${ONLY:-}" == "" || "${ONLY:-}" == "http" ]]; then
  echo "== slow bodies: maxconnections 50, 50 clients each trickling a body (reconnecting when closed)"
  KESTOSRV__MAXCONNECTIONS=50 start_server disabled
  "$bench" drip "$srv_port" 50 "${DRIP_SECONDS:-80}" 10 "${DRIP_PAUSE_MS:-1000}"
  stop_process "$srv_pid"

  echo "== the operators' listener: its 16 slots held by request heads never finished"
  metrics_port="$(free_port)"
  KESTOSRV__METRICSPORT="$metrics_port" start_server disabled
  "$bench" slowheads "$metrics_port" 32 16 4
  echo "== clients that half-close: Connection: close, then shutdown(SHUT_WR) after the request"
  "$bench" halfclose "$srv_port" "$redis_port"
  stop_process "$srv_pid"
  [[ "${ONLY:-}" == "http" ]] && exit 0
fi

echo "== password hashing (16 clients sending password invitations)"
start_server disabled
"$bench" hashing "$srv_port" "${SECONDS_PER_RUN:-10}"
echo "== one pull naming ${KEYS:-20000} lookup keys"
"$bench" lookups "$srv_port" "$srv_pid" "$redis_port" "${KEYS:-20000}"
stop_process "$srv_pid"

for delay in 1000 50; do
  echo "== log shipping, collector answering 204 after $delay ms"
  "$bench" collector "$delay" >"$work/collector.log" 2>&1 &
  collector_pid=$!
  pids+=("$collector_pid")
  for _ in $(seq 100); do port_open 3100 && break; sleep 0.05; done
  start_server info
  "$bench" idload "$srv_port" "${SECONDS_PER_RUN:-5}"
  stop_process "$srv_pid"
  stop_process "$collector_pid"
done

#!/usr/bin/env bash
# Runs the load benchmarks against a real kestosrv and redis-server on loopback and prints
# their figures. Usage: bench/run.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): CONNECTIONS (16), SECONDS_PER_RUN (10) and PAYLOAD (256, bytes
# of each stored message) for the load; POLLS (2000) for the long polls; REQUESTS (100000)
# for resident memory, which gets a server of its own; BENCHES picks some of
# "load longpoll rss" (all by default).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
need_executables "$build"/{kestosrv/kestosrv,bench/bench_load,bench/bench_longpoll,bench/bench_rss}

# Thousands of long polls: one socket each on both sides (the store sees only the server's
# few connections, and keeps its default settings).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ulimit -n 65536 2>/dev/null || true

start_redis redis

# A fresh kestosrv on the redis-server above; sets srv_port and srv_pid.
start_server() {
  start_kestosrv "$build/kestosrv/kestosrv" srv "redis://127.0.0.1:$redis_port" disabled
}

benches=" ${BENCHES:-load longpoll rss} "
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ "$benches" == *" load "* || "$benches" == *" longpoll "* ]]; then
  start_server
  if [[ "$benches" == *" load "* ]]; then
    echo "== load (kestosrv pid $srv_pid, port $srv_port; redis port $redis_port)"
    METRICS_PORT="$metrics_port" REDIS_PORT="$redis_port" "$build/bench/bench_load" "$srv_port" \
      "$srv_pid" "${CONNECTIONS:-16}" "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}"
  fi
  if [[ "$benches" == *" longpoll "* ]]; then
    echo "== long poll"
    "$build/bench/bench_longpoll" "$srv_port" "$srv_pid" "$redis_port" "${POLLS:-2000}"
  fi
  stop_process "$srv_pid"
fi
if [[ "$benches" == *" rss "* ]]; then
  start_server
  echo "== resident memory (fresh kestosrv pid $srv_pid)"
  "$build/bench/bench_rss" "$srv_port" "$srv_pid" "${REQUESTS:-100000}" "${CONNECTIONS:-16}"
  stop_process "$srv_pid"
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

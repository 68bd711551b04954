#!/usr/bin/env bash
# Figures for hostile clients of the envelope against one kestosrv binary on loopback:
# CPU per request for a key with its subkey repeated many times, GET /id under eight such
# clients, and the answer times of two tampered copies of one large request.
# Usage: bench/hostile_crypto.sh [KESTOSRV_BINARY] [BUILD_DIR]   (defaults: ./build's)
# Settings (environment): REPEATS (5) requests per key size, COPIES ("1000 10000
# 100000"), ID_COPIES (10000) and SECONDS_PER_RUN (10) for /id, MB (20) and RUNS (15) for
# the tampered requests; BENCHES picks some of "keys idload tampered" (all by default).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${2:-$root/build}" && pwd)"
binary="$(realpath "${1:-$build/kestosrv/kestosrv}")"
bench="$build/bench/bench_hostile_crypto"
need_executables "$binary" "$bench"

start_redis redis
benches=" ${BENCHES:-keys idload tampered} "
echo "== $binary"
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

servers=0
# A fresh server (and key pair) in its own directory; sets srv_port and srv_pid.
start_server() {
  servers=$((servers + 1))
  start_kestosrv "$binary" "srv-$servers" "redis://127.0.0.1:$redis_port" disabled
}

if [[ "$benches" == *" keys "* ]]; then
  echo "== keys with a repeated subkey"
  start_server
  # shellcheck disable=SC2086
  "$bench" keys "$srv_port" "$srv_pid" "${REPEATS:-5}" ${COPIES:-1000 10000 100000}
  stop_process "$srv_pid"
fi
if [[ "$benches" == *" idload "* ]]; then
  echo "== GET /id under eight clients with such keys"
  start_server
  "$bench" idload "$srv_port" "$srv_pid" "${ID_COPIES:-10000}" "${SECONDS_PER_RUN:-10}"
  stop_process "$srv_pid"
fi
if [[ "$benches" == *" tampered "* ]]; then
  echo "== tampered requests"
  start_server
  "$bench" tampered "$srv_port" "${MB:-20}" "${RUNS:-15}"
  stop_process "$srv_pid"
fi

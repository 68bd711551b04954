#!/usr/bin/env bash
# Figures for clients that try to hold the server's memory, time and connections, against
# one kestosrv binary on loopback with its default settings (bench_connections prints
# them). Usage: bench/connections.sh [KESTOSRV_BINARY] [BUILD_DIR]   (defaults: ./build's)
# STALL_SECONDS (default 90) is how long the stalled clients are left before counting.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${2:-$root/build}" && pwd)"
binary="$(realpath "${1:-$build/kestosrv/kestosrv}")"
bench="$build/bench/bench_connections"
need_executables "$binary" "$bench"

start_redis redis

start_kestosrv "$binary" srv "redis://127.0.0.1:$redis_port" disabled

echo "== $binary"
"$bench" heads "$srv_port" "$srv_pid" 300 $(((1 << 20) - 100))
"$bench" heads "$srv_port" "$srv_pid" 300 15000
"$bench" bodies "$srv_port" "$srv_pid" 16 /id $((64 << 20)) $((48 << 20))
"$bench" bodies "$srv_port" "$srv_pid" 16 /msg $((64 << 20)) $((1 << 20))
"$bench" ws "$srv_port" "$srv_pid" $((512 << 20))
"$bench" stalled "$srv_port" "${STALL_SECONDS:-90}" 10

#!/usr/bin/env bash
# Memory of waiting long polls whose requests carry a large compressed member.
# Usage: bench/poll_memory.sh [KESTOSRV_BINARY] [BUILD_DIR] [POLLS] [MEGABYTES]
#   (defaults: ./build's binary and bench program, 30 polls of 60 MiB each)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${2:-$root/build}" && pwd)"
binary="$(realpath "${1:-$build/kestosrv/kestosrv}")"
bench="$build/bench/bench_poll_memory"
need_executables "$binary" "$bench"

start_redis redis
start_kestosrv "$binary" srv "redis://127.0.0.1:$redis_port" disabled
echo "== $binary"
"$bench" "$srv_port" "$srv_pid" "${3:-30}" "${4:-60}" "$metrics_port"

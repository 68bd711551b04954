#!/usr/bin/env bash
# Figures for clients that try to hold the server's memory, time and connections, against
# one kestosrv binary on loopback with its default settings (bench_connections prints
# them). Usage: bench/connections.sh [KESTOSRV_BINARY] [BUILD_DIR]   (defaults: ./build's)
# STALL_SECONDS (default 90) is how long the stalled clients are left before counting.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${2:-$root/build}" && pwd)"
binary="$(realpath "${1:-$build/kestosrv/kestosrv}")"
bench="$build/bench/bench_connections"
for f in "$binary" "$bench"; do
  [[ -x "$f" ]] || { echo "missing $f (build the targets first)" >&2; exit 1; }
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

redis_port="$(free_port)"
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" --daemonize no >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done

srv_port="$(free_port)"
mkdir -p "$work/srv"
(
  cd "$work/srv"
  exec env KESTOSRV__LISTENADDRESS=127.0.0.1 KESTOSRV__LISTENPORT="$srv_port" \
    KESTOSRV__STORAGE="redis://127.0.0.1:$redis_port" KESTOSRV__LOGLEVEL=disabled \
    NO_COLOR=1 "$binary" >"$work/srv/out.log" 2>&1
) &
srv_pid=$!
pids+=("$srv_pid")
for _ in $(seq 1200); do
  kill -0 "$srv_pid" 2>/dev/null || { echo "kestosrv exited:" >&2; cat "$work/srv/out.log" >&2; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$srv_port") 2>/dev/null && break
  sleep 0.1
done

echo "== $binary"
"$bench" heads "$srv_port" "$srv_pid" 300 $(((1 << 20) - 100))
"$bench" heads "$srv_port" "$srv_pid" 300 15000
"$bench" bodies "$srv_port" "$srv_pid" 16 /id $((64 << 20)) $((48 << 20))
"$bench" bodies "$srv_port" "$srv_pid" 16 /msg $((64 << 20)) $((1 << 20))
"$bench" ws "$srv_port" "$srv_pid" $((512 << 20))
"$bench" stalled "$srv_port" "${STALL_SECONDS:-90}" 10

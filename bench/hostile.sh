#!/usr/bin/env bash
# Figures for hostile clients against one kestosrv binary on loopback: password hashing
# under load, one pull naming many lookup keys, and log shipping to a slow collector.
# Usage: bench/hostile.sh [KESTOSRV_BINARY] [BUILD_DIR]   (defaults: ./build's)
# The collector stand-in listens on 127.0.0.1:3100, the build's default push URL.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${2:-$root/build}" && pwd)"
binary="$(realpath "${1:-$build/kestosrv/kestosrv}")"
bench="$build/bench/bench_hostile"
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

srv_pid=""
# start_server LOGLEVEL: a fresh server (and key pair) in its own directory.
start_server() {
  srv_port="$(free_port)"
  local dir="$work/srv-$srv_port"
  mkdir -p "$dir"
  (
    cd "$dir"
    exec env KESTOSRV__LISTENADDRESS=127.0.0.1 KESTOSRV__LISTENPORT="$srv_port" \
      KESTOSRV__STORAGE="redis://127.0.0.1:$redis_port" KESTOSRV__LOGLEVEL="$1" \
      NO_COLOR=1 "$binary" >"$dir/out.log" 2>&1
  ) &
  srv_pid=$!
  pids+=("$srv_pid")
  for _ in $(seq 1200); do
    kill -0 "$srv_pid" 2>/dev/null || { echo "kestosrv exited:" >&2; cat "$dir/out.log" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$srv_port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "kestosrv did not listen" >&2
  exit 1
}
stop_server() { kill "$srv_pid" 2>/dev/null || true; wait "$srv_pid" 2>/dev/null || true; }

echo "== $binary"
echo "== password hashing (16 clients sending password invitations)"
start_server disabled
"$bench" hashing "$srv_port" "${SECONDS_PER_RUN:-10}"
echo "== one pull naming ${KEYS:-20000} lookup keys"
"$bench" lookups "$srv_port" "$srv_pid" "$redis_port" "${KEYS:-20000}"
stop_server

for delay in 1000 50; do
  echo "== log shipping, collector answering 204 after $delay ms"
  "$bench" collector "$delay" >"$work/collector.log" 2>&1 &
  collector_pid=$!
  pids+=("$collector_pid")
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/3100) 2>/dev/null && break; sleep 0.05; done
  start_server info
  "$bench" idload "$srv_port" "${SECONDS_PER_RUN:-5}"
  stop_server
  kill "$collector_pid" 2>/dev/null || true
  wait "$collector_pid" 2>/dev/null || true
done

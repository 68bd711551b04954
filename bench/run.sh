#!/usr/bin/env bash
# Runs the load benchmarks against a real kestosrv and redis-server on loopback and prints
# their figures. Usage: bench/run.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): CONNECTIONS (16), SECONDS_PER_RUN (10) and PAYLOAD (256, bytes
# of each stored message) for the load; POLLS (2000) for the long polls; REQUESTS (100000)
# for resident memory, which gets a server of its own; BENCHES picks some of
# "load longpoll rss" (all by default).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
build="$(cd "$build" && pwd)"
for t in kestosrv/kestosrv bench/bench_load bench/bench_longpoll bench/bench_rss; do
  [[ -x "$build/$t" ]] || { echo "missing $build/$t (build the targets first)" >&2; exit 1; }
done

# Thousands of long polls: one socket each on both sides (the store sees only the server's
# few connections, and keeps its default settings).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ulimit -n 65536 2>/dev/null || true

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

# Starts a fresh kestosrv on the redis-server above; sets srv_port and srv_pid.
start_server() {
  srv_port="$(free_port)"
  mkdir -p "$work/srv"
  (
    cd "$work/srv"
    exec env -u KESTOSRV__LOGLEVEL KESTOSRV__LISTENADDRESS=127.0.0.1 KESTOSRV__LISTENPORT="$srv_port" \
      KESTOSRV__STORAGE="redis://127.0.0.1:$redis_port" KESTOSRV__LOGLEVEL=disabled \
      NO_COLOR=1 "$build/kestosrv/kestosrv" >"$work/srv.log" 2>&1
  ) &
  srv_pid=$!
  pids+=("$srv_pid")
  for _ in $(seq 600); do
    kill -0 "$srv_pid" 2>/dev/null || { echo "kestosrv exited:" >&2; cat "$work/srv.log" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$srv_port") 2>/dev/null && return
    sleep 0.1
  done
}

stop_server() {
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
}

benches=" ${BENCHES:-load longpoll rss} "
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ "$benches" == *" load "* || "$benches" == *" longpoll "* ]]; then
  start_server
  if [[ "$benches" == *" load "* ]]; then
    echo "== load (kestosrv pid $srv_pid, port $srv_port; redis port $redis_port)"
    "$build/bench/bench_load" "$srv_port" "$srv_pid" "${CONNECTIONS:-16}" "${SECONDS_PER_RUN:-10}" \
      "${PAYLOAD:-256}"
  fi
  if [[ "$benches" == *" longpoll "* ]]; then
    echo "== long poll"
    "$build/bench/bench_longpoll" "$srv_port" "$srv_pid" "$redis_port" "${POLLS:-2000}"
  fi
  stop_server
fi
if [[ "$benches" == *" rss "* ]]; then
  start_server
  echo "== resident memory (fresh kestosrv pid $srv_pid)"
  "$build/bench/bench_rss" "$srv_port" "$srv_pid" "${REQUESTS:-100000}" "${CONNECTIONS:-16}"
  stop_server
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

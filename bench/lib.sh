# shellcheck shell=bash
# Set-up shared by the benchmark scripts, which source this file: a scratch directory and
# the processes started here are cleaned up on exit; redis-server and kestosrv answer on
# free loopback ports by the time their start function returns.

# need_executables FILE...: stops the script unless every FILE is executable.
need_executables() {
  local f
  for f in "$@"; do
    [[ -x "$f" ]] || { echo "missing $f (build the targets first)" >&2; exit 1; }
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# port_open PORT: something accepts connections on PORT of the loopback.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# stop_process PID: stops a process started here and waits for it.
stop_process() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_redis DIR [ARG...]: a redis-server without persistence in $work/DIR, with ARGs
# added to its command line; sets redis_port once it answers.
start_redis() {
  local dir="$work/$1"
  shift
  redis_port="$(free_port)"
  mkdir -p "$dir"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
    --daemonize no "$@" >"$dir/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done
}

# start_kestosrv BINARY DIR STORAGE LOGLEVEL: a kestosrv (BINARY an absolute path) run in
# $work/DIR, where it keeps its identity and its output (out.log); sets srv_port,
# metrics_port (its metrics listener, on a free port) and srv_pid once it accepts
# connections. Stops the script when it exits or does not listen.
# The load generators send the same pre-sealed requests again and again, which the replay
# check refuses: it is off unless REPLAYWINDOW says otherwise. SERVER_CPUS (a taskset
# list, e.g. "2,3") keeps the server on those cores, as on a machine of that many.
start_kestosrv() {
  local binary="$1" dir="$work/$2"
  srv_port="$(free_port)"
  metrics_port="$(free_port)"
  mkdir -p "$dir"
  (
    cd "$dir" || exit 1
    exec env KESTOSRV__LISTENADDRESS=127.0.0.1 KESTOSRV__LISTENPORT="$srv_port" \
      KESTOSRV__STORAGE="$3" KESTOSRV__LOGLEVEL="$4" KESTOSRV__REPLAYWINDOW="${REPLAYWINDOW:-0}" \
      KESTOSRV__METRICSPORT="$metrics_port" NO_COLOR=1 ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} \
      "$binary" >>"$dir/out.log" 2>&1
  ) &
  srv_pid=$!
  pids+=("$srv_pid")
  for _ in $(seq 1200); do
    kill -0 "$srv_pid" 2>/dev/null || { echo "kestosrv exited:" >&2; cat "$dir/out.log" >&2; exit 1; }
    port_open "$srv_port" && return 0
    sleep 0.1
  done
  echo "kestosrv did not listen" >&2
  exit 1
}

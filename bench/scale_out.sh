#!/usr/bin/env bash
# Requests/s with one and with two kestosrv instances (one identity, one working
# directory), each against one redis-server and against a local 3-master Redis Cluster,
# all on this machine's loopback. Each instance is driven by its own bench_load; the
# figures of two instances are the sums of both.
# Usage: bench/scale_out.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): CONNECTIONS (16 per instance), SECONDS_PER_RUN (10), PAYLOAD (256).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for t in kestosrv/kestosrv bench/bench_load; do
  [[ -x "$build/$t" ]] || { echo "missing $build/$t (build the targets first)" >&2; exit 1; }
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

# start_redis NAME [cluster args...]: prints the port.
start_redis() {
  local name="$1" port
  shift
  port="$(free_port)"
  mkdir -p "$work/$name"
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work/$name" \
    --daemonize no "$@" >"$work/$name/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
  echo "$port"
}

single_port="$(start_redis single)"
cluster_ports=()
for i in 1 2 3; do
  cluster_ports+=("$(start_redis "node$i" --cluster-enabled yes --cluster-config-file nodes.conf \
    --cluster-port "$(free_port)" --cluster-node-timeout 1000)")
done
redis-cli --cluster create $(printf '127.0.0.1:%s ' "${cluster_ports[@]}") --cluster-yes >/dev/null
for _ in $(seq 200); do
  ok=1
  for p in "${cluster_ports[@]}"; do
    redis-cli -p "$p" cluster info | grep -q cluster_state:ok || ok=0
  done
  [[ $ok == 1 ]] && break
  sleep 0.05
done
cluster_seeds="$(printf '127.0.0.1:%s,' "${cluster_ports[@]}")"
cluster_seeds="${cluster_seeds%,}"

# start_instance STORAGE: sets inst_port and inst_pid. Every instance runs in one working
# directory, so the second loads the identity the first wrote.
mkdir -p "$work/srv"
start_instance() {
  inst_port="$(free_port)"
  (
    cd "$work/srv"
    exec env KESTOSRV__LISTENADDRESS=127.0.0.1 KESTOSRV__LISTENPORT="$inst_port" \
      KESTOSRV__STORAGE="$1" KESTOSRV__LOGLEVEL=disabled NO_COLOR=1 \
      "$build/kestosrv/kestosrv" >>"$work/srv.log" 2>&1
  ) &
  inst_pid=$!
  pids+=("$inst_pid")
  for _ in $(seq 600); do
    kill -0 "$inst_pid" 2>/dev/null || { echo "kestosrv exited:" >&2; cat "$work/srv.log" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$inst_port") 2>/dev/null && return
    sleep 0.1
  done
}

# run NAME STORAGE INSTANCES: prints the summed requests/s of each measurement.
run() {
  local name="$1" storage="$2" count="$3" ports=() spids=() outs=()
  for i in $(seq "$count"); do
    start_instance "$storage"
    ports+=("$inst_port")
    spids+=("$inst_pid")
  done
  for i in "${!ports[@]}"; do
    "$build/bench/bench_load" "${ports[$i]}" "${spids[$i]}" "${CONNECTIONS:-16}" \
      "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}" >"$work/load$i.txt" &
    outs+=($!)
  done
  for p in "${outs[@]}"; do wait "$p"; done
  echo "== $name"
  cat "$work"/load*.txt | awk -F': ' '
    /^[^ ]/ { sub(/:.*/, "", $0); what = $0; next }
    /requests\/s/ { sum[what] += $2 }
    /  requests / { split($2, f, /[( ]/); failed[what] += f[3] }
    END { for (w in sum) printf "  %-40s %8.0f requests/s (%d failed)\n", w, sum[w], failed[w] }'
  rm -f "$work"/load*.txt
  for p in "${spids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
run "one instance, one redis" "redis://127.0.0.1:$single_port" 1
run "two instances, one redis" "redis://127.0.0.1:$single_port" 2
run "one instance, 3-master cluster" "redis-cluster://$cluster_seeds" 1
run "two instances, 3-master cluster" "redis-cluster://$cluster_seeds" 2

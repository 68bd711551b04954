#!/usr/bin/env bash
# Requests/s with one and with two kestosrv instances (one identity, one working
# directory), each against one redis-server and against a local 3-master Redis Cluster,
# all on this machine's loopback. Each instance is driven by its own bench_load; the
# figures of two instances are the sums of both.
# Usage: bench/scale_out.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): CONNECTIONS (16 per instance), SECONDS_PER_RUN (10), PAYLOAD (256).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
need_executables "$build"/{kestosrv/kestosrv,bench/bench_load}

start_redis single
single_port="$redis_port"
cluster_ports=()
for i in 1 2 3; do
  start_redis "node$i" --cluster-enabled yes --cluster-config-file nodes.conf \
    --cluster-port "$(free_port)" --cluster-node-timeout 1000
  cluster_ports+=("$redis_port")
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

# redis_usage PORT...: the summed "commands CPU-seconds" of those redis-servers so far.
redis_usage() {
  local p
  for p in "$@"; do redis-cli -p "$p" info all; done | tr -d '\r' | awk -F: '
    $1 == "total_commands_processed" { commands += $2 }
    $1 == "used_cpu_sys" || $1 == "used_cpu_user" { cpu += $2 }
    END { printf "%d %.3f\n", commands, cpu }'
}

# run NAME STORAGE INSTANCES REDIS_PORT...: prints the summed requests/s of each
# measurement, and what the requests of both measurements cost the store on average: its
# commands and its CPU time. Every instance runs in one working directory, so the second
# loads the identity the first wrote.
run() {
  local name="$1" storage="$2" count="$3" ports=() spids=() outs=()
  shift 3
  local redis_ports=("$@") before after
  for i in $(seq "$count"); do
    start_kestosrv "$build/kestosrv/kestosrv" srv "$storage" disabled
    ports+=("$srv_port")
    spids+=("$srv_pid")
  done
  before="$(redis_usage "${redis_ports[@]}")"
  for i in "${!ports[@]}"; do
    "$build/bench/bench_load" "${ports[$i]}" "${spids[$i]}" "${CONNECTIONS:-16}" \
      "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}" >"$work/load$i.txt" &
    outs+=($!)
  done
  for p in "${outs[@]}"; do wait "$p"; done
  after="$(redis_usage "${redis_ports[@]}")"
  echo "== $name"
  cat "$work"/load*.txt | awk -F': ' '
    /^[^ ]/ { sub(/:.*/, "", $0); what = $0; next }
    /requests\/s/ { sum[what] += $2 }
    /  requests / { split($2, f, /[( ]/); failed[what] += f[3] }
    END { for (w in sum) printf "  %-40s %8.0f requests/s (%d failed)\n", w, sum[w], failed[w] }'
  awk -v b="$before" -v a="$after" -F': ' '
    /  requests / { split($2, f, " "); n += f[1] }
    END {
      split(b, x, " "); split(a, y, " ")
      if (n > 0) printf "  redis, per request of both kinds: %.1f commands, %.0f us of its CPU\n",
        (y[1] - x[1]) / n, 1e6 * (y[2] - x[2]) / n }' "$work"/load*.txt
  rm -f "$work"/load*.txt
  for p in "${spids[@]}"; do stop_process "$p"; done
}

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
run "one instance, one redis" "redis://127.0.0.1:$single_port" 1 "$single_port"
run "two instances, one redis" "redis://127.0.0.1:$single_port" 2 "$single_port"
run "one instance, 3-master cluster" "redis-cluster://$cluster_seeds" 1 "${cluster_ports[@]}"
run "two instances, 3-master cluster" "redis-cluster://$cluster_seeds" 2 "${cluster_ports[@]}"

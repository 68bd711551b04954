#!/usr/bin/env bash
# The cost of TLS per request: the server's CPU time per request over HTTPS against plain
# HTTP, on keep-alive connections and on a new connection per request, in one run. Starts
# one redis-server and two kestosrv on it, one plain and one with a certificate made here
# (EC P-256, as a typical one), and runs bench_load against each in turn, ROUNDS times.
# Usage: bench/tls_cost.sh [BUILD_DIR]   (default: ./build)
# Settings (environment): CONNECTIONS (16), SECONDS_PER_RUN (10), ROUNDS (2), PAYLOAD (256);
# STORE_PULL=1 adds the store + pull request to each run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
need_executables "$build"/{kestosrv/kestosrv,bench/bench_load}

certs="$work/certs"
mkdir -p "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj /CN=127.0.0.1 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
)

start_redis redis
KESTOSRV__METRICSPORT='' start_kestosrv "$build/kestosrv/kestosrv" plain "redis://127.0.0.1:$redis_port" disabled
plain_port=$srv_port plain_pid=$srv_pid
KESTOSRV__METRICSPORT='' KESTOSRV__TLSCERTIFICATE="$certs/server.pem" KESTOSRV__TLSKEY="$certs/server.key" \
  start_kestosrv "$build/kestosrv/kestosrv" tls "redis://127.0.0.1:$redis_port" disabled
tls_port=$srv_port tls_pid=$srv_pid

only=(env EMPTY_ONLY=1)
[[ -n "${STORE_PULL:-}" ]] && only=(env)
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "${ROUNDS:-2}"); do
  for fresh in 0 1; do
    echo "== round $round: plain HTTP (kestosrv pid $plain_pid)"
    "${only[@]}" NEW_CONNECTIONS=$fresh "$build/bench/bench_load" "$plain_port" "$plain_pid" \
      "${CONNECTIONS:-16}" "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}"
    echo "== round $round: HTTPS (kestosrv pid $tls_pid)"
    "${only[@]}" NEW_CONNECTIONS=$fresh TLS_CA="$certs/ca.pem" "$build/bench/bench_load" \
      "$tls_port" "$tls_pid" "${CONNECTIONS:-16}" "${SECONDS_PER_RUN:-10}" "${PAYLOAD:-256}"
  done
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Installs what is missing, builds the server, starts a local redis-server on the
# default address when none answers there, and runs kestosrv in ./run (where it keeps
# its configuration, ./run/config/kestosrv.json, created on first start).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF
cmake --build build -j "$(nproc)" --target kestosrv

if ! redis-cli -h localhost -p 6379 ping >/dev/null 2>&1; then
  echo "run: no Redis answers on localhost:6379, starting one"
  mkdir -p run/redis
  # An append-only file, written before each reply and flushed to disk every second: a
  # crash of Redis or of this server loses no acknowledged message (a crash of the machine
  # loses at most the last second).
  redis-server --bind 127.0.0.1 ::1 --port 6379 --dir "$root/run/redis" \
    --appendonly yes --appendfsync everysec \
    --daemonize yes --logfile "$root/run/redis/redis.log"
  for _ in $(seq 50); do redis-cli -h localhost -p 6379 ping >/dev/null 2>&1 && break; sleep 0.1; done
elif [ "$(redis-cli -h localhost -p 6379 config get appendonly 2>/dev/null | tail -n 1)" != yes ]; then
  echo "run: the Redis on localhost:6379 keeps no append-only file; a crash of it loses" \
    "acknowledged messages (redis-cli config set appendonly yes)" >&2
fi

mkdir -p run
cd run
exec "$root/build/kestosrv/kestosrv"

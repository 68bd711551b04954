#!/usr/bin/env bash
# User-space instructions per request of a kestosrv build, for the empty and the store +
# pull kinds of the load benchmark: the server runs under callgrind, and for each kind
# the counters are zeroed and dumped around an 8-second window inside that kind's run
# (told apart by the server's store commands per opened envelope: 1 and 4). On a busy
# machine the CPU time per request of bench/ab.sh moves by a tenth from run to run; these
# counts move by a few tenths of a percent, so they show changes of a few microseconds.
#
# Requests in flight at the window's edges make the request count a little off, so the
# figure to compare between builds is "outside libsodium per libsodium": the
# instructions outside libsodium for each instruction in it. libsodium does the same work
# for every request of a kind (the floor's public-key operations), so the ratio is per
# request whatever the count; times libsodium's instructions per request it gives the
# instructions per request outside libsodium.
#
# Needs valgrind (Debian package valgrind). The server is about 50 times slower under it;
# a run takes about a minute and a half.
# Usage: bench/instructions.sh KESTOSRV_BINARY [BENCH_LOAD]   (default: ./build/bench/bench_load)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/lib.sh"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
load="${2:-$root/build/bench/bench_load}"
need_executables "$binary" "$load"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

start_redis redis
srv_port="$(free_port)"
metrics_port="$(free_port)"
mkdir -p "$work/srv"
(
  cd "$work/srv" || exit 1
  exec env KESTOSRV__LISTENADDRESS=127.0.0.1 KESTOSRV__LISTENPORT="$srv_port" \
    KESTOSRV__STORAGE="redis://127.0.0.1:$redis_port" KESTOSRV__LOGLEVEL=disabled \
    KESTOSRV__REPLAYWINDOW=0 KESTOSRV__METRICSPORT="$metrics_port" NO_COLOR=1 \
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$binary" \
    >"$work/srv/out.log" 2>&1
) &
srv_pid=$!
pids+=("$srv_pid")
for _ in $(seq 600); do port_open "$srv_port" && break; sleep 0.2; done
port_open "$srv_port" || { echo "kestosrv did not listen" >&2; cat "$work/srv/out.log" >&2; exit 1; }

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$load" "$srv_port" "$srv_pid" 16 40 256 >"$work/load.out" 2>&1 &
pids+=($!)

python3 - "$metrics_port" "$srv_pid" "$work" <<'PY'
import glob, re, subprocess, sys, time, urllib.request

port, pid, work = sys.argv[1:4]

def sample():
    page = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=60).read().decode()
    opened = commands = 0.0
    for line in page.splitlines():
        if line.startswith("kestosrv_envelope_opened_total"):
            opened += float(line.split()[-1])
        elif line.startswith("kestosrv_store_commands_total"):
            commands += float(line.split()[-1])
    return opened, commands

def window(low, high, name):
    # Waits for two steady samples of the kind, then counts 8 seconds of it.
    last, steady = sample(), 0
    while steady < 2:
        time.sleep(1.5)
        now = sample()
        opened, commands = now[0] - last[0], now[1] - last[1]
        last = now
        steady = steady + 1 if opened > 20 and low <= commands / opened <= high else 0
    subprocess.run(["callgrind_control", "--zero", pid], capture_output=True)
    before = sample()
    time.sleep(8)
    after = sample()
    subprocess.run(["callgrind_control", f"--dump={name}", pid], capture_output=True)
    return after[0] - before[0]

def counts(name):
    dump = next(f for f in glob.glob(f"{work}/callgrind.out*")
                if f"Trigger: Client Request: {name}" in open(f, errors="replace").read(4000)
                or f"Trigger: dump {name}" in open(f, errors="replace").read(4000))
    total = next(int(l.split()[1]) for l in open(dump, errors="replace")
                 if l.startswith("summary:"))
    text = subprocess.run(["callgrind_annotate", "--threshold=100", dump],
                          capture_output=True, text=True).stdout
    sodium = sum(int(m.group(1).replace(",", "")) for m in
                 (re.match(r"\s*([\d,]+)\s+\(.*?\)\s+(.*)", l) for l in text.splitlines())
                 if m and "libsodium" in m.group(2))
    return total, sodium

for name, low, high in (("empty", 0.8, 1.2), ("storepull", 3.7, 4.3)):
    requests = window(low, high, name)
    total, sodium = counts(name)
    print(f"  {name:<10} requests {requests:5.0f}  instructions/request {total / requests:9.0f}  "
          f"libsodium/request {sodium / requests:9.0f}  outside libsodium per libsodium "
          f"{(total - sodium) / sodium:.4f}", flush=True)
PY
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

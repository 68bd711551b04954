#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and warnings as errors, checks the formatting, and runs
# every test. Tests start their own redis-server, server processes and browser.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh test
bash scripts/check-format.sh

build="${KESTO_TEST_BUILD_DIR:-build-asan}"
# The servers that the tests start push their log lines to a loopback port where nothing
# listens (a privileged one, which no test or user process takes), not to whatever
# collector this machine may run on the default port. Shipped builds keep the default.
# Compiled with -Og -g1: under the sanitizers -O2 -g costs over twice the compile time
# (3,750 against 1,660 CPU seconds for the whole tree, most of it in UBSan's checks of
# template-heavy code at -O2), which on a two-core machine is the larger part of the run.
# Line tables are all that the sanitizers' reports need.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG" \
  -DKESTO_SANITIZE=ON -DKESTO_WERROR=ON -DKESTO_BENCH=ON \
  -DKESTO_LOKI_PUSH_URL=http://127.0.0.1:9/loki/api/v1/push
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

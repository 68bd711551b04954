#!/usr/bin/env bash
# Installs the Debian 12 packages kestosrv needs, for one of two profiles:
#   run   what building and running the server needs (the default of scripts/run.sh)
#   test  that, plus what the tests and benchmarks need: test libraries, redis-server's
#         tools, sq and gpg, zbar, Chromium, promtool, Node.js and the browser test's npm
#         packages
# Usage: bash scripts/install-deps.sh [run|test]   (no argument: test)
# Idempotent: packages already present are left alone, and apt's lists are refreshed
# only when something is missing. A step that fails says which one it was.
set -euo pipefail

profile="${1:-test}"
case "$profile" in
  run | test) ;;
  *)
    echo "install-deps: unknown profile '$profile' (expected run or test)" >&2
    exit 2
    ;;
esac

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ca-certificates
  # libraries of the stack
  libboost1.81-dev libboost-system1.81-dev libhiredis-dev librnp-dev libsodium-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libqrencode-dev libpng-dev
  # the store, started by scripts/run.sh when none answers
  redis-server
)
if [ "$profile" = test ]; then
  packages+=(
    # sanitizer runtimes, fuzzing and the format check
    git clang libclang-rt-14-dev clang-format
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev sq gpg gpg-agent zbar-tools chromium procps
    # socket states and the client link test (ss, ip netns), a plain HTTP client
    iproute2 curl
    # certificates for the tests of TLS to Redis
    openssl
    # promtool, which checks the /metrics page
    prometheus
  )
  # Node.js runs the browser test; any Node.js with npm serves, so keep one that is there.
  if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
fi

fail() {
  echo "install-deps: $1 failed (exit status $2); see the output above" >&2
  exit "$2"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q || fail "apt-get update" $?
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" || fail "apt-get install of ${missing[*]}" $?
fi

if [ "$profile" = test ]; then
  # The browser test drives Debian's Chromium through playwright-core; no browser download.
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
    (cd "$root/tests/browser" &&
      PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error) ||
      fail "npm install in tests/browser" $?
  fi
fi

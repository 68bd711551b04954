#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing kestosrv needs.
# Idempotent: packages already present are left alone, and apt's lists are refreshed
# only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates clang libclang-rt-14-dev
  # libraries of the stack
  libboost1.81-dev libboost-system1.81-dev libhiredis-dev librnp-dev libsodium-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libqrencode-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev redis-server sq gpg gpg-agent zbar-tools
  chromium procps
)
# Node.js runs the browser test; any Node.js with npm serves, so keep one that is there.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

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
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser test drives Debian's Chromium through playwright-core; no browser download.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi

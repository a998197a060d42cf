#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: only
# missing packages are installed, and the package lists are refreshed once.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build ccache pkg-config g++ lld python3 clang-format
  # test servers
  openssl
  # named time zones of the period tests
  tzdata
  # the manual page's warning checks
  man-db groff-base
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev memcached chromium
  # engine
  libspdlog-dev libfmt-dev libboost-dev libboost-context-dev nlohmann-json3-dev
  libflatbuffers-dev flatbuffers-compiler libssl-dev libsnappy-dev liblz4-dev
  libzstd-dev libjemalloc-dev libaio-dev zlib1g-dev
  # program
  libcurl4-openssl-dev libsimdjson-dev libre2-dev libc-ares-dev libgrpc++-dev libprotobuf-dev libicu-dev
  protobuf-compiler protobuf-compiler-grpc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

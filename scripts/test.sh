#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: scripts/test.sh [default|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/install-deps.sh
# The compiler cache lives outside the clone so that fresh clones reuse it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# HD_BENCH_CHECK_ONLY=ON (CI) compiles the benchmarks without optimisation;
# it is passed on every configure so that it never sticks to a build tree.
cmake --preset "$preset" -DHD_BENCH_CHECK_ONLY="${HD_BENCH_CHECK_ONLY:-OFF}" >/dev/null
start=$SECONDS
cmake --build --preset "$preset" -j "$(nproc)"
echo "build ($preset): $((SECONDS - start)) s"
start=$SECONDS
ctest --preset "$preset" -j "$(nproc)"
echo "tests ($preset): $((SECONDS - start)) s"

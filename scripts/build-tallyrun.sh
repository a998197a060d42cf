#!/usr/bin/env bash
# Installs what is missing and builds tallyrun and its manual page
# (build/default/tallyrun.1). The build's progress goes to standard error, so
# that standard output stays the caller's. A build tree that is up to date
# costs one look by ninja.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/scripts/install-deps.sh" >&2
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
# Once configured, ninja re-runs CMake itself when a build file changes.
if [ ! -f "$repo/build/default/build.ninja" ]; then
  (cd "$repo" && cmake --preset default) >&2
fi
cmake --build "$repo/build/default" -j "$(nproc)" --target tallyrun tallyrun_man >&2

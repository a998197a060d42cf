#!/usr/bin/env bash
# Installs what is missing and builds tallyrun and its manual page
# (build/default/tallyrun.1). The build's progress goes to standard error, so
# that standard output stays the caller's.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/scripts/install-deps.sh" >&2
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
# Configuring again picks up packages just installed; only the first
# configuring of the tree shows its progress.
if [ -f "$repo/build/default/build.ninja" ]; then exec 3>/dev/null; else exec 3>&2; fi
(cd "$repo" && cmake --preset default) >&3
cmake --build "$repo/build/default" -j "$(nproc)" --target tallyrun tallyrun_man >&2

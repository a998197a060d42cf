#!/usr/bin/env bash
# Installs what is missing, builds everything and runs tallyrun with the
# given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/tallyrun/backup/cmd/tallyrun/tallyrun "$@"

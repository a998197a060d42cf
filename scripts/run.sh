#!/usr/bin/env bash
# Installs what is missing, builds everything and runs tallyrun with the
# given arguments. Without arguments it writes the bundled demo report
# (scripts/demo.sh: the fake cluster and its sample snapshots).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then
  exec bash scripts/demo.sh
fi
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/tallyrun/backup/cmd/tallyrun/tallyrun "$@"

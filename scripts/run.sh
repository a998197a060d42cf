#!/usr/bin/env bash
# Installs what is missing, builds tallyrun (and its manual page,
# build/default/tallyrun.1) and runs it with the given arguments. Without
# arguments it writes the bundled demo report (scripts/demo.sh: the fake
# cluster and its sample snapshots).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then
  exec bash scripts/demo.sh
fi
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tallyrun tallyrun_man
exec build/default/tallyrun/backup/cmd/tallyrun/tallyrun "$@"

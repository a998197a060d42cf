#!/usr/bin/env bash
# Installs what is missing, builds tallyrun and its manual page
# (build/default/tallyrun.1) and runs it with the given arguments. Without
# arguments it writes the bundled demo report (scripts/demo.sh: the fake
# cluster and its sample snapshots) to report.html. Paths are taken from the
# caller's working directory; the build's progress goes to standard error.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$#" -eq 0 ]; then
  exec bash "$repo/scripts/demo.sh"
fi
# Standard input is the tool's: its password prompt may read it.
bash "$repo/scripts/build-tallyrun.sh" </dev/null
exec "$repo/build/default/tallyrun/backup/cmd/tallyrun/tallyrun" "$@"

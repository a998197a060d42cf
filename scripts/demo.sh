#!/usr/bin/env bash
# Writes a two-period report (report.html, or the path given, both taken from
# the caller's working directory) from the bundled fake cluster and its sample
# snapshots, and ends with the report's absolute path. Builds first, like
# run.sh.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-report.html}"
bash "$repo/scripts/build-tallyrun.sh"
TZ=UTC "$repo/examples/with_fake_cluster.sh" \
  "$repo/build/default/tallyrun/backup/cmd/tallyrun/tallyrun" -c "halden://@REST@" \
  -u Administrator -p password -k awr.stats.snapshots \
  -t1 2024-03-01T09:00:00,2024-03-01T11:00:00 -t2 2024-03-02T09:00:00,2024-03-02T11:00:00 \
  -o "$out"
echo "wrote $(realpath -- "$out")"

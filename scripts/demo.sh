#!/usr/bin/env bash
# Writes a two-period report (report.html, or the path given) from the
# bundled fake cluster and its sample snapshots. Builds first, like run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-report.html}"
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halden-ccache}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target tallyrun >/dev/null
config="$(mktemp)"
ready="$(mktemp)"
python3 testing/fakecluster/sample.py > "$config"
python3 testing/fakecluster/fakecluster.py --config "$config" > "$ready" &
fake=$!
trap 'kill $fake 2>/dev/null; rm -f "$config" "$ready"' EXIT
for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
port="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["rest"])' "$ready")"
TZ=UTC build/default/tallyrun/backup/cmd/tallyrun/tallyrun -c "halden://127.0.0.1:$port" \
  -u Administrator -p password -k awr.stats.snapshots \
  -t1 2024-03-01T09:00:00,2024-03-01T11:00:00 -t2 2024-03-02T09:00:00,2024-03-02T11:00:00 \
  -o "$out"
echo "wrote $out"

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
# The system interpreter: a version manager's shim is slow to start.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
config="$(mktemp)"
ready="$(mktemp)"
"$py" testing/fakecluster/sample.py > "$config"
"$py" testing/fakecluster/fakecluster.py --config "$config" > "$ready" &
fake=$!
trap 'kill $fake 2>/dev/null; rm -f "$config" "$ready"' EXIT
for _ in $(seq 300); do [ -s "$ready" ] && break; sleep 0.1; done
port="$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["rest"])' "$ready")"
TZ=UTC build/default/tallyrun/backup/cmd/tallyrun/tallyrun -c "halden://127.0.0.1:$port" \
  -u Administrator -p password -k awr.stats.snapshots \
  -t1 2024-03-01T09:00:00,2024-03-01T11:00:00 -t2 2024-03-02T09:00:00,2024-03-02T11:00:00 \
  -o "$out"
echo "wrote $out"

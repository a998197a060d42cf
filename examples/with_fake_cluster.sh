#!/usr/bin/env bash
# Runs PROGRAM CONNECTION_STRING USERNAME PASSWORD BUCKET against the bundled
# fake cluster (testing/fakecluster) with the demo's sample description: its
# key-value node, user "Administrator" with password "password", bucket "awr".
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
program="$1"
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
config="$(mktemp)"
ready="$(mktemp)"
"$py" "$here/testing/fakecluster/sample.py" > "$config"
# The fake dies with this script, also when a test timeout kills it.
setpriv --pdeathsig KILL "$py" "$here/testing/fakecluster/fakecluster.py" --config "$config" \
  > "$ready" &
fake=$!
trap 'kill $fake 2>/dev/null; rm -f "$config" "$ready"' EXIT
for _ in $(seq 300); do [ -s "$ready" ] && break; sleep 0.1; done
port="$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["kv"][0])' "$ready")"
"$program" "halden://127.0.0.1:$port" Administrator password awr

#!/usr/bin/env bash
# Runs PROGRAM ARGS... against the bundled fake cluster (testing/fakecluster)
# with the demo's sample description: user "Administrator" with password
# "password", bucket "awr" with the snapshots in awr.stats.snapshots. In ARGS,
# @KV@ stands for the key-value node's address and @REST@ for the cluster
# manager's, e.g.
#   examples/with_fake_cluster.sh build/default/examples/example_sdk \
#     halden://@KV@ Administrator password awr
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
py=python3
# The system interpreter: a version manager's shim is slow to start.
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
read -r kv rest < <("$py" -c 'import json,sys; r = json.load(open(sys.argv[1])); print(r["kv"][0], r["rest"])' "$ready")
args=()
for a in "${@:2}"; do
  a="${a//@KV@/127.0.0.1:$kv}"
  args+=("${a//@REST@/127.0.0.1:$rest}")
done
"$1" "${args[@]}"

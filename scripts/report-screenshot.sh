#!/usr/bin/env bash
# Remakes docs/tallyrun-report.png (or the path given): the top of the
# two-period demo report (scripts/demo.sh) as headless Chromium shows it.
# Usage: scripts/report-screenshot.sh [out.png] [width] [height]
# A relative out.png is taken from the caller's working directory.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$repo/docs/tallyrun-report.png}")"
width="${2:-1280}"
height="${3:-2000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bash "$repo/scripts/demo.sh" "$work/report.html" >/dev/null
# The sandbox cannot start as root; everyone else keeps it.
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
timeout 120 chromium --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size="$width,$height" \
  --screenshot="$out" "file://$work/report.html" >/dev/null 2>&1
[ -s "$out" ] || { echo "no screenshot written" >&2; exit 1; }
echo "wrote $out"

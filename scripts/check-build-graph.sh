#!/usr/bin/env bash
# Configures every preset and checks its build graph without compiling:
# ninja's dry run must find a rule for every input, and every library a link
# command names with -l must be one the toolchain can find. A target that a
# preset leaves out but another target still names shows up here as such a
# -l name.
# Usage: scripts/check-build-graph.sh [preset ...]   (default: every preset)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  mapfile -t presets < <(cmake --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
fi

status=0
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  dir="build/$preset"
  if ! ninja -C "$dir" -n all >/dev/null 2>"$dir/graph-check.log"; then
    echo "build graph of preset $preset is broken:" >&2
    cat "$dir/graph-check.log" >&2
    status=1
    continue
  fi
  missing=()
  while read -r name; do
    found=0
    for ext in so a; do
      path=$(${CXX:-c++} -print-file-name="lib$name.$ext")
      if [ "$path" != "lib$name.$ext" ] && [ -e "$path" ]; then found=1; break; fi
    done
    [ $found -eq 1 ] || missing+=("$name")
  done < <(ninja -C "$dir" -t commands all | grep -oE '(^| )-l[A-Za-z0-9_+.-]+' | sed 's/^ *-l//' | sort -u)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "preset $preset links libraries that exist neither as targets nor on the system: ${missing[*]}" >&2
    status=1
  else
    echo "preset $preset: build graph complete"
  fi
done
exit $status

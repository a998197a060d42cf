#!/bin/bash
# Fails when liblarch_shared.so exports anything but the checked-in list, or
# misses part of it. Usage: check_exports.sh <library> <list>
set -euo pipefail
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | LC_ALL=C sort -u)
if ! diff <(echo "$actual") "$2"; then
  echo "exports differ from $2 (< exported now, > listed); update the list only for an intended interface change" >&2
  exit 1
fi
echo "exports match $2"

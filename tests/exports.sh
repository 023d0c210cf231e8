#!/usr/bin/env bash
# Fails unless the shared library defines exactly the dynamic symbols named.
# Usage: exports.sh NM LIBRARY SYMBOL...
set -euo pipefail
nm=$1
library=$2
shift 2
exported=$("$nm" -D --defined-only "$library" | awk '{ print $NF }' | sort)
wanted=$(printf '%s\n' "$@" | sort)
if [[ $exported != "$wanted" ]]; then
  printf '%s exports:\n%s\ninstead of:\n%s\n' "$library" "$exported" "$wanted"
  exit 1
fi
echo "exports exactly: $*"

#!/usr/bin/env bash
# Fails when a static archive defines a global name outside the project's own
# namespace (quartet::) other than those allowed, or when two archives define
# the same global name: a program that links them, or a caller with a
# function of that name, could not link.
# Usage: global_names.sh NM ALLOWED(comma-separated) ARCHIVE...
set -euo pipefail
nm=$1
allowed=",$2,"
shift 2
status=0
all=$(mktemp)
trap 'rm -f "$all"' EXIT
for archive in "$@"; do
  # Defined text, data and read-only symbols that other objects can bind to,
  # less the names reserved to the toolchain (such as i386's
  # __x86.get_pc_thunk.bx, which every object may carry, merged at link time).
  names=$("$nm" -g --defined-only "$archive" |
    awk 'NF == 3 && $2 ~ /^[TDBRVWGS]$/ && $3 !~ /^__/ { print $3 }' | sort -u)
  while IFS= read -r name; do
    [[ -z $name ]] && continue
    printf '%s %s\n' "$name" "$archive" >> "$all"
    # Itanium mangling of a name in namespace quartet: _ZN7quartet...
    if [[ $name != _ZN7quartet* && $allowed != *",$name,"* ]]; then
      printf '%s: global name outside the project namespace: %s\n' "$archive" "$name"
      status=1
    fi
  done <<< "$names"
done
clashes=$(awk '{ print $1 }' "$all" | sort | uniq -d)
if [[ -n $clashes ]]; then
  printf 'defined by more than one archive:\n%s\n' "$clashes"
  status=1
fi
((status == 0)) && echo "every global name is the project's own or allowed, and none is defined twice"
exit $status

#!/usr/bin/env bash
# Whole-process instruction counts (callgrind) of vuvezeruz and of the
# printf-per-line reference on the longest argument Linux passes (131071 bytes),
# after checking that both print the same bytes.
# Usage: bench/trace_cost.sh [build folder, default build]
set -euo pipefail
bin=${1:-build}/bin
text=$(printf '12 345 678 90 %.0s' $(seq 9363))
text=${text:0:131071}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/vuvezeruz" "$text" > "$work/fast.out"
"$bin/vuvezeruz_printf_reference" "$text" > "$work/reference.out"
cmp "$work/fast.out" "$work/reference.out"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/$1.callgrind" "$bin/$1" "$text" \
    > /dev/null 2> "$work/$1.log"
  sed -n 's/^summary: //p' "$work/$1.callgrind"
}
fast=$(instructions vuvezeruz)
reference=$(instructions vuvezeruz_printf_reference)
printf 'output identical: %s bytes\n' "$(wc -c < "$work/fast.out")"
printf '%-30s %12s instructions\n' vuvezeruz "$fast" printf-per-line "$reference"
awk -v f="$fast" -v r="$reference" 'BEGIN { printf "ratio: %.3f (target at most 0.02)\n", f / r }'

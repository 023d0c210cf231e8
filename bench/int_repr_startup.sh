#!/usr/bin/env bash
# Whole-process instruction counts (callgrind) of intbytes and intradix beside
# the plainest C programs that print the same two lines, and their ratios.
# Usage: bench/int_repr_startup.sh [build folder, default build]
set -euo pipefail
bin=${1:-build}/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# plain_program NAME OUTPUT: a C program that prints OUTPUT with one printf.
plain_program() {
  printf '#include <stdio.h>\nint main(void) { printf("%s"); return 0; }\n' "$2" > "$work/$1.c"
  cc -O2 -o "$work/$1" "$work/$1.c"
}
plain_program plain_intbytes '-72 14 0 0 \n32 4 0 0 \n'
plain_program plain_intradix 'eb8\n420\n'

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out.callgrind" "$1" > "$work/stdout" 2> /dev/null
  sed -n 's/^summary: //p' "$work/out.callgrind"
}

for program in intbytes intradix; do
  "$bin/$program" | cmp - <("$work/plain_$program")
  ours=$(instructions "$bin/$program")
  plain=$(instructions "$work/plain_$program")
  awk -v n="$program" -v o="$ours" -v p="$plain" \
    'BEGIN { printf "%-9s %8d instructions, plain C %8d: ratio %.3f (target at most 1.10)\n", n, o, p, o / p }'
done

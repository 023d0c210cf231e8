#!/usr/bin/env bash
# consonly and vuvezeruz on emulated x86-64 processors of three generations:
# one without SSSE3 (qemu64), one with SSSE3 and POPCNT but no AVX (Nehalem),
# and one with AVX2 (Haswell). Each must choose a form that its processor
# runs, and give the same result as here. qemu traps an AVX instruction on a
# processor without AVX, but runs SSSE3 ones on any: a wrong choice of AVX2 is
# seen here, one of SSSE3 only on a real processor. Ends with status 77, which
# the test takes as skipped, where qemu-x86_64 is not installed.
# Usage: older_processors.sh CONSONLY VUVEZERUZ
set -euo pipefail
consonly=$1
vuvezeruz=$2
qemu=$(command -v qemu-x86_64 || true)
if [[ -z $qemu ]]; then
  echo "qemu-x86_64 is not installed (Debian's qemu-user)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# Long enough for every vector form's steps, with vowels in either case and
# bytes from 0x80 up, across the steps' edges.
line=$'The quick brown fox, 12 YEARS old; -345 and 6789 \xc3\xa9t\xc3\xa9!\n'
for ((i = 0; i < 4000; i++)); do printf '%s' "$line"; done > "$work/text"
tr -d aeiouyAEIOUY < "$work/text" > "$work/expected"
numbers=$(head -c 3000 "$work/text" | tr '\n' ' ')
"$vuvezeruz" "$numbers" > "$work/count" || fail "vuvezeruz failed here"

for cpu in qemu64 Nehalem Haswell; do
  cp "$work/text" "$work/victim"
  "$qemu" -cpu "$cpu" "$consonly" "$work/victim" > "$work/echo" 2> "$work/err" ||
    fail "consonly on $cpu: status $?: $(grep -v '^qemu-x86_64: warning' "$work/err")"
  cmp -s "$work/echo" "$work/text" || fail "consonly on $cpu: the echo differs"
  cmp -s "$work/victim" "$work/expected" || fail "consonly on $cpu: the file differs"
  "$qemu" -cpu "$cpu" "$vuvezeruz" "$numbers" > "$work/emulated" 2> "$work/err" ||
    fail "vuvezeruz on $cpu: status $?: $(grep -v '^qemu-x86_64: warning' "$work/err")"
  cmp -s "$work/emulated" "$work/count" || fail "vuvezeruz on $cpu: the output differs"
  echo "$cpu: both as here"
done

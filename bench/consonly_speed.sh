#!/usr/bin/env bash
# consonly on a 256 MiB text in the page cache, standard output to /dev/null,
# timed side by side with `tr -d` (which only filters) and `cp` (which only
# copies): best of several runs each, the ratios, and consonly's peak memory.
# Usage: bench/consonly_speed.sh [build folder, default build] [MiB, default 256]
set -eu
bin=${1:-build}/bin
mib=${2:-256}
runs=5
work=$(mktemp -d "${TMPDIR:-/var/tmp}/consonly-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

yes 'The quick brown fox jumps over the lazy dog; YES, every idea of an OLD author is quite unusual. ' |
  head -c $((mib << 20)) > "$work/text" || true
cat "$work/text" > /dev/null

# Seconds, as a decimal, of the best of $runs runs of "$@"; a fresh copy of the
# text is made, and the last run's output removed, before each run, outside
# the time measured.
best_of() {
  local best=
  for ((i = 0; i < runs; i++)); do
    cp "$work/text" "$work/victim"
    rm -f "$work/out"
    local start=$EPOCHREALTIME
    "$@"
    local end=$EPOCHREALTIME
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  rm -f "$work/out"
  printf '%s' "$best"
}

consonly_run() { "$bin/consonly" "$work/victim" > /dev/null; }
tr_run() { tr -d aeiouyAEIOUY < "$work/victim" > "$work/out"; }
cp_run() { cp "$work/victim" "$work/out"; }

consonly_s=$(best_of consonly_run)
tr_s=$(best_of tr_run)
cp_s=$(best_of cp_run)

cp "$work/text" "$work/victim"
peak_kib=$(/usr/bin/time -f '%M' "$bin/consonly" "$work/victim" 2>&1 > /dev/null)
tr -d aeiouyAEIOUY < "$work/text" | cmp - "$work/victim"

printf '%d MiB text, best of %d runs\n' "$mib" "$runs"
printf '%-8s %8.3f s\n' consonly "$consonly_s" 'tr -d' "$tr_s" cp "$cp_s"
awk -v c="$consonly_s" -v t="$tr_s" -v p="$cp_s" 'BEGIN {
  printf "consonly / tr -d: %.2f (target at most 0.15)\n", c / t
  printf "consonly / cp:    %.2f (target at most 1.0)\n", c / p }'
awk -v k="$peak_kib" 'BEGIN {
  printf "peak memory: %.1f MiB (target at most 8)\n", k / 1024 }'

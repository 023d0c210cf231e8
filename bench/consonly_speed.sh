#!/usr/bin/env bash
# consonly on a text in the page cache, standard output to /dev/null, timed
# round by round beside cp (which only copies), cp then sync -d (which makes
# the same bytes durable once, as consonly does) and tr -d (which only filters),
# on all the processors this shell may use, on two and on one, and under
# eatmydata (which turns its flushes off) where that is installed; prints the machine, the medians of
# the per-round ratios, the peak memory, and the flushes of one run where
# strace is installed. taskset, which pins a run to fewer processors, adds
# about a millisecond of its own to those runs.
# Usage: bench/consonly_speed.sh [-b build folder] [-m MiB] [-r rounds]
#                                [-d folder for the text] [-o other consonly]...
#                                [-s]
# Each -o names another consonly binary (an older build, say) timed alike, and
# under eatmydata too. -s
# takes a text of few vowels, one in about 40000 bytes, instead of English.
set -eu
build=build
mib=256
rounds=9
folder=${TMPDIR:-/var/tmp}
others=()
sparse=false
while getopts b:m:r:d:o:s option; do
  case $option in
    b) build=$OPTARG ;;
    m) mib=$OPTARG ;;
    r) rounds=$OPTARG ;;
    d) folder=$OPTARG ;;
    o) others+=("$OPTARG") ;;
    s) sparse=true ;;
    *) exit 2 ;;
  esac
done
bin=$build/bin
work=$(mktemp -d "$folder/consonly-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The processors this shell may use, as taskset lists them: the first alone,
# and the first two.
allowed=$(taskset -pc $$ | sed 's/.*: //')
cpus=()
for range in ${allowed//,/ }; do
  if [[ $range == *-* ]]; then
    for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$range")
  fi
done
one=${cpus[0]}
two=${cpus[0]}${cpus[1]:+,${cpus[1]}}

cpuinfo() { grep -m1 "^$1" /proc/cpuinfo | sed 's/.*: //'; }
printf 'processor: %s (cpu family %s, model %s); %s CPUs here, %s for this run\n' \
  "$(cpuinfo 'model name')" "$(cpuinfo 'cpu family')" "$(cpuinfo 'model')" "$(nproc --all)" \
  "${#cpus[@]}"
printf 'text: %d MiB%s in %s (%s)\n' "$mib" "$($sparse && echo ' of few vowels')" "$folder" \
  "$(findmnt -n -o FSTYPE,OPTIONS --target "$folder" 2> /dev/null | head -1 || echo "file system unknown")"

if $sparse; then
  # Lines of x, a vowel at the end of one in 400.
  awk 'BEGIN { line = sprintf("%099d", 0); gsub(/0/, "x", line)
               for (i = 0; ; i++) print (i % 400 == 0 ? substr(line, 2) "a" : line) }' |
    head -c $((mib << 20)) > "$work/text" || true
else
  yes 'The quick brown fox jumps over the lazy dog; YES, every idea of an OLD author is quite unusual. ' |
    head -c $((mib << 20)) > "$work/text" || true
fi
cat "$work/text" > /dev/null

# Seconds that "$@" takes on a fresh copy of the text, made (like the removal of
# the last output) outside the time measured. The copy is flushed to the disk
# first, as a file that has been there a while is: else its writing out would
# go on during the run, and slow what the run does on the disk.
time_once() {
  cp "$work/text" "$work/victim"
  rm -f "$work/out"
  sync "$work/victim"
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

consonly_all() { "$@" "$work/victim" > /dev/null; }
consonly_on() { taskset -c "$1" "$2" "$work/victim" > /dev/null; }
tr_run() { tr -d aeiouyAEIOUY < "$work/victim" > "$work/out"; }
cp_run() { cp "$work/victim" "$work/out"; }
cp_sync_run() { cp "$work/victim" "$work/out" && sync -d "$work/out"; }

# name|command, in the order each round runs them.
contenders=(
  "consonly|consonly_all $bin/consonly"
  "consonly, 2 CPUs|consonly_on $two $bin/consonly"
  "consonly, 1 CPU|consonly_on $one $bin/consonly"
)
eatmydata=$(command -v eatmydata || true)
if [[ -n $eatmydata ]]; then
  contenders+=("consonly, eatmydata|consonly_all $eatmydata $bin/consonly")
fi
for other in "${others[@]}"; do
  contenders+=("$other|consonly_all $other" "$other, 1 CPU|consonly_on $one $other")
  if [[ -n $eatmydata ]]; then
    contenders+=("$other, eatmydata|consonly_all $eatmydata $other")
  fi
done
contenders+=("tr -d|tr_run" "cp|cp_run" "cp, then sync -d|cp_sync_run")

declare -A times
for ((round = 0; round < rounds; round++)); do
  for contender in "${contenders[@]}"; do
    name=${contender%%|*}
    times[$name]+="$(time_once ${contender#*|}) "
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median over the rounds of name's time divided by base's in the same round.
ratio() {
  paste -d' ' <(tr ' ' '\n' <<< "${times[$1]}" | grep .) <(tr ' ' '\n' <<< "${times[$2]}" | grep .) |
    awk '{ print $1 / $2 }' | median
}

printf '\nmedians of %d rounds\n' "$rounds"
for contender in "${contenders[@]}"; do
  name=${contender%%|*}
  printf '  %-28s %7.1f ms\n' "$name" "$(median <<< "${times[$name]}" | awk '{ print $1 * 1000 }')"
done
printf '\nratios, medians of the per-round ratios\n'
for name in consonly "consonly, 2 CPUs" "consonly, 1 CPU"; do
  printf '  %-28s / cp %.2f   / cp, then sync -d %.2f   / tr -d %.2f\n' "$name" \
    "$(ratio "$name" cp)" "$(ratio "$name" 'cp, then sync -d')" "$(ratio "$name" 'tr -d')"
done
for other in "${others[@]}"; do
  printf '  %-28s / cp %.2f   / tr -d %.2f   consonly / it %.2f\n' "$other" "$(ratio "$other" cp)" \
    "$(ratio "$other" 'tr -d')" "$(ratio consonly "$other")"
  if [[ -n $eatmydata ]]; then
    printf '  %-28s consonly under eatmydata / it %.2f   / it under eatmydata %.2f\n' "" \
      "$(ratio "consonly, eatmydata" "$other")" "$(ratio "consonly, eatmydata" "$other, eatmydata")"
  fi
done

cp "$work/text" "$work/victim"
if [[ -x $bin/peak_memory ]]; then
  "$bin/peak_memory" "$work/peak" "$bin/consonly" "$work/victim" > /dev/null
  peak_kib=$(< "$work/peak")
else
  peak_kib=$(/usr/bin/time -f '%M' "$bin/consonly" "$work/victim" 2>&1 > /dev/null)
fi
tr -d aeiouyAEIOUY < "$work/text" | cmp - "$work/victim"
awk -v k="$peak_kib" 'BEGIN { printf "\npeak memory of consonly: %.1f MiB\n", k / 1024 }'
if command -v strace > /dev/null; then
  cp "$work/text" "$work/victim"
  strace -f -c -e trace=fsync,fdatasync -o "$work/flushes" "$bin/consonly" "$work/victim" > /dev/null
  printf 'flushes of one run: %s\n' \
    "$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4; s = s " " $4 " " $NF } END { print n " (" substr(s, 2) ")" }' "$work/flushes")"
fi

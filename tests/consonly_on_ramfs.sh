#!/usr/bin/env bash
# consonly on a real ramfs, which keeps no user attributes, so that the
# record of a rewrite lies in the file itself: a run killed before each of its
# first changes of the file, then before ever later ones, is finished by the
# next run, which exits 0, leaves the file without vowels and echoes a text
# whose filtered form that is. The ramfs is mounted in a mount namespace of
# the test's own; without root or unshare the test is skipped (status 77).
# Usage: consonly_on_ramfs.sh CONSONLY FAULT_LIBRARY
set -euo pipefail
if [[ ${1-} != --inside ]]; then
  if [[ $(id -u) != 0 ]] || ! unshare --mount true 2> /dev/null; then
    echo "needs root and unshare to mount a ramfs of its own"
    exit 77
  fi
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
consonly=$2
faults=$3
work=$(mktemp -d)
mount -t ramfs ramfs "$work"
trap 'umount "$work"; rmdir "$work"' EXIT

{ yes 'The quiet rhythm of a banana, and strength in every word.' || true; } |
  head -c 3145731 > "$work/text"
cp "$work/text" "$work/expected"
"$consonly" "$work/expected" > /dev/null

tried=0
for ((n = 1; ; n = n < 12 ? n + 1 : n + n / 2)); do
  cp "$work/text" "$work/file"
  # In a shell of its own, which tells of the kill on its standard error.
  status=$( (LD_PRELOAD=$faults QUARTET_FAULT=kill-at QUARTET_FAULT_KILL_AT=$n "$consonly" \
    "$work/file" > /dev/null && echo 0 || echo $?) 2> /dev/null)
  if ((status == 0)); then
    break
  fi
  ((status == 137)) || { echo "killed at change $n: the run ended with status $status"; exit 1; }
  "$consonly" "$work/file" > "$work/echo" ||
    { echo "killed at change $n: the next run failed"; exit 1; }
  cmp -s "$work/file" "$work/expected" ||
    { echo "killed at change $n: the file is not the text without vowels"; exit 1; }
  "$consonly" "$work/echo" > /dev/null
  cmp -s "$work/echo" "$work/expected" ||
    { echo "killed at change $n: the echo is not a text that filters to the same"; exit 1; }
  tried=$((tried + 1))
done
((tried >= 8)) || { echo "only $tried kills came before the run's end"; exit 1; }
echo "$tried runs killed on a ramfs, each finished by the next"

#!/usr/bin/env bash
# consonly on a file past 4 GiB, with vowels before, across and after the 2^31
# and 2^32 offsets and the whole file rewritten: the echo must be the whole
# former content and the file the filtered one. Takes a minute or two and
# about 4 GiB of disk; not in the default run.
# Usage: consonly_large.sh CONSONLY
set -euo pipefail
consonly=$1
work=$(mktemp -d "${TMPDIR:-/var/tmp}/consonly-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/large
size=$(( (1 << 32) + 4096 ))

truncate -s "$size" "$file"
printf 'Python\n' | dd of="$file" conv=notrunc status=none
printf 'aeiou' | dd of="$file" bs=1 seek=$(( (1 << 31) - 2 )) conv=notrunc status=none
printf 'AEIOU' | dd of="$file" bs=1 seek=$(( (1 << 32) - 2 )) conv=notrunc status=none
printf 'Yay end\n' | dd of="$file" bs=1 seek=$(( size - 8 )) conv=notrunc status=none

echo_expected=$(sha256sum < "$file")
file_expected=$(tr -d aeiouyAEIOUY < "$file" | sha256sum)
echo_got=$("$consonly" "$file" | sha256sum)
file_got=$(sha256sum < "$file")

[[ $echo_got == "$echo_expected" ]] || { echo "the echo is not the former content"; exit 1; }
[[ $file_got == "$file_expected" ]] || { echo "the file is not the former content without vowels"; exit 1; }
[[ $(stat -c %s "$file") == $(( size - 16 )) ]] || { echo "the file was not cut to its kept bytes"; exit 1; }
echo "4 GiB + 4 KiB file echoed and rewritten"

#!/usr/bin/env bash
# Fails when a program needs a shared library other than libc. Reads the
# programs' dynamic sections, so it serves for any target architecture. The C
# library's own dynamic loader counts as libc: on arm64 and armhf it holds the
# stack protector's guard, which a hardened program needs.
set -u
status=0
for program in "$@"; do
  if ! dynamic=$(readelf -d "$program"); then
    printf '%s cannot be read\n' "$program"
    status=1
    continue
  fi
  extra=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<< "$dynamic" | grep -v -x -e 'libc\.so\.6' -e 'ld-linux.*\.so\.[0-9]*' || true)
  if [[ -n $extra ]]; then
    printf '%s needs more than libc:\n%s\n' "$program" "$extra"
    status=1
  fi
done
exit $status

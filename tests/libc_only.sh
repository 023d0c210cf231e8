#!/usr/bin/env bash
# Fails when a program needs a shared library other than libc (and the loader).
set -u
status=0
for program in "$@"; do
  extra=$(ldd "$program" | grep -v -E '^\s*(linux-vdso\.so|/lib64/ld-linux-x86-64\.so|libc\.so\.6 )' || true)
  if [[ -n $extra ]]; then
    printf '%s needs more than libc:\n%s\n' "$program" "$extra"
    status=1
  fi
done
exit $status

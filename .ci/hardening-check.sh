#!/usr/bin/env bash
# Runs hardening-check (devscripts) on the four programs and the shared
# library of a build, and fails on any "no" that is not explained. Three are
# explained, once the compile commands show that they asked for the feature:
# - "Stack protected: no": -fstack-protector-strong puts a canary only in a
#   function with an array or an address taken on its stack; a program with
#   no such function (intradix) has none to find.
# - "Fortify Source functions: no": _FORTIFY_SOURCE replaces only the calls it
#   can check, and a binary whose calls of a function on hardening-check's
#   list are none of those shows no checked form of it: with clang, glibc
#   checks no printf-family call (its checked forms need a GCC builtin).
# - "Control flow integrity: no": the linker marks a binary for CET only when
#   every object in it is marked, and the C library's start files (Scrt1.o,
#   crti.o) of Debian 12 are not, so no binary linked with them is.
# A shared library is no executable, so its "no" for PIE is hardening-check's
# own "(ignored)".
# Usage: .ci/hardening-check.sh BUILD_FOLDER
set -euo pipefail
build=$1
commands=$build/compile_commands.json
[[ -f $commands ]] || { echo "no $commands: configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON"; exit 1; }

# Whether every compile command of the project's own sources has the flag.
every_compile_has() {
  python3 - "$commands" "$1" << 'EOF'
import json, sys
commands, flag = sys.argv[1], sys.argv[2]
own = [c for c in json.load(open(commands)) if '/googletest/' not in c['file']]
missing = [c['file'] for c in own if flag not in c.get('command', ' '.join(c.get('arguments', [])))]
if missing:
    print('without ' + flag + ':', ' '.join(missing[:3]), '...' if len(missing) > 3 else '', file=sys.stderr)
sys.exit(1 if missing or not own else 0)
EOF
}

start_files_unmarked() {
  local compiler
  compiler=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["command"].split()[0])' "$commands")
  ! readelf -n "$("$compiler" -print-file-name=Scrt1.o)" | grep -q 'IBT'
}

# Why a line of hardening-check's is fine: empty when it is not.
explanation() {
  case $1 in
    *": yes"* | *": unknown"* | *"(ignored)"*) echo "fine" ;;
    *"Stack protected: no"*)
      every_compile_has -fstack-protector-strong && echo "no function needed a canary" ;;
    *"Fortify Source functions: no"*)
      every_compile_has -D_FORTIFY_SOURCE && echo "no call of those it lists could be checked" ;;
    *"Control flow integrity: no"*)
      every_compile_has -fcf-protection && start_files_unmarked &&
        echo "the C library's start files are not marked for CET" ;;
  esac
  return 0
}

failed=0
binaries=("$build"/bin/{vuvezeruz,consonly,intbytes,intradix} "$build"/int_split/libint_split.so.1)
for binary in "${binaries[@]}"; do
  while IFS= read -r line; do
    reason=$(explanation "$line")
    if [[ -z $reason ]]; then
      echo "$binary:$line  <- not explained"
      failed=1
    elif [[ $reason != fine ]]; then
      echo "$binary:$line  (explained: $reason)"
    fi
  done < <(hardening-check "$binary" | tail -n +2)
done
if ((failed)); then
  exit 1
fi
echo "hardening-check: every no explained, for ${#binaries[@]} binaries"

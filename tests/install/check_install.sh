#!/usr/bin/env bash
# Installs the build into a fresh prefix, then uses it as a user would: a C
# program built through find_package(int_split) and another through
# pkg-config, both run; every manual page rendered with warnings on.
# Usage: check_install.sh BUILD_DIR C_CONSUMER_SOURCE
set -euo pipefail
build=$1
consumer_source=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > /dev/null

for program in vuvezeruz consonly intbytes intradix; do
  [[ -x $prefix/bin/$program ]] || { echo "bin/$program not installed"; exit 1; }
done
[[ $("$prefix/bin/intradix") == $'eb8\n420' ]] || { echo "installed intradix misbehaves"; exit 1; }
[[ -f $prefix/include/int_split.h ]] || { echo "int_split.h not installed"; exit 1; }
library=$(find "$prefix" -name libint_split.a)
[[ -n $library ]] || { echo "libint_split.a not installed"; exit 1; }
nm "$library" | grep ' T int_count_from_str$' > /dev/null || { echo "the archive lacks int_count_from_str"; exit 1; }

echo "find_package(int_split):"
cmake -S "$here/cmake_consumer" -B "$work/cmake_consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_SOURCE="$consumer_source" > /dev/null
cmake --build "$work/cmake_consumer" > /dev/null
"$work/cmake_consumer/consumer" > /dev/null
echo "  built, linked and ran"

echo "pkg-config int_split:"
pc_dir=$(dirname "$(find "$prefix" -name int_split.pc)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs int_split)
# shellcheck disable=SC2086 # the flags are words to split
cc -o "$work/pkg_config_consumer" "$consumer_source" $flags
"$work/pkg_config_consumer" > /dev/null
echo "  built with '$flags', ran"

echo "manual pages:"
pages=0
cd "$prefix/share/man"
for page in man*/*; do
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 > /dev/null)
  [[ -z $warnings ]] || { printf '%s:\n%s\n' "$page" "$warnings"; exit 1; }
  pages=$((pages + 1))
done
[[ $pages == 6 ]] || { echo "$pages manual pages installed, not 6"; exit 1; }
echo "  $pages rendered without a warning"

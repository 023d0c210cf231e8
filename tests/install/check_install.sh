#!/usr/bin/env bash
# Installs the build into a fresh prefix, then uses it as a user would: a C
# program built against the shared library and against the static archive,
# each through find_package(int_split) and through pkg-config, and run; every
# manual page rendered with warnings on.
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

# Runs a built consumer and checks which form of the library it uses: the
# shared one must show in ldd, the static one must not.
check_consumer() {
  local consumer=$1 form=$2
  LD_LIBRARY_PATH=$prefix/$libdir "$consumer" > /dev/null
  local needs
  needs=$(LD_LIBRARY_PATH=$prefix/$libdir ldd "$consumer")
  if [[ $form == shared ]]; then
    grep -q "libint_split\.so\.1 => $prefix/$libdir/libint_split\.so\.1" <<< "$needs" ||
      { echo "the consumer does not load the installed libint_split.so.1:"; echo "$needs"; exit 1; }
  elif grep -q libint_split <<< "$needs"; then
    echo "the statically linked consumer still loads libint_split:"; echo "$needs"; exit 1
  fi
}
libdir=$(cd "$prefix" && dirname "$(find . -name libint_split.a)" | sed 's|^\./||')

for form in shared static; do
  target=int_split::int_split
  [[ $form == static ]] && target=int_split::int_split_static
  cmake -S "$here/cmake_consumer" -B "$work/cmake_$form" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCONSUMER_SOURCE="$consumer_source" -DINT_SPLIT_TARGET="$target" > /dev/null
  cmake --build "$work/cmake_$form" > /dev/null
  check_consumer "$work/cmake_$form/consumer" $form
  echo "find_package(int_split), $target: built, linked and ran"
done

pc_dir=$prefix/$libdir/pkgconfig
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs int_split)
# shellcheck disable=SC2086 # the flags are words to split
cc -o "$work/pkg_config_shared" "$consumer_source" $flags
check_consumer "$work/pkg_config_shared" shared
echo "pkg-config int_split: built with '$flags', ran"
# The archive beside the shared library is taken when the linker is told to
# prefer archives for the flags of pkg-config --static.
static_flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --static --libs int_split)
# shellcheck disable=SC2086
cc -o "$work/pkg_config_static" "$consumer_source" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags int_split) -Wl,-Bstatic $static_flags -Wl,-Bdynamic
check_consumer "$work/pkg_config_static" static
echo "pkg-config --static int_split: built with -Wl,-Bstatic '$static_flags', ran"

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

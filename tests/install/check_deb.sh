#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks its fields and
# what it holds.
# Usage: check_deb.sh BUILD_DIR ARCHITECTURE NM (NM: the target's nm)
set -euo pipefail
build=$1
architecture=$2
nm=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" > /dev/null
deb=$(find "$work" -maxdepth 1 -name '*.deb')
[[ -n $deb ]] || { echo "no .deb was made"; exit 1; }
echo "$(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quartet ]] || { echo "Package is $(field Package)"; exit 1; }
[[ $(field Version) =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "Version is $(field Version)"; exit 1; }
[[ $(field Section) == utils ]] || { echo "Section is $(field Section)"; exit 1; }
[[ $(field Maintainer) == "The quartet project <"*">" ]] || { echo "Maintainer is $(field Maintainer)"; exit 1; }
[[ -n $(field Description) ]] || { echo "no Description"; exit 1; }
[[ $(field Architecture) == "$architecture" ]] ||
  { echo "Architecture is $(field Architecture), not $architecture"; exit 1; }

dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./||' > "$work/contents"
for wanted in usr/bin/vuvezeruz usr/bin/consonly usr/bin/intbytes usr/bin/intradix \
              usr/include/int_split.h usr/lib/libint_split.a \
              usr/lib/cmake/int_split/int_split-config.cmake usr/lib/pkgconfig/int_split.pc \
              usr/share/man/man1/vuvezeruz.1.gz usr/share/man/man1/consonly.1.gz \
              usr/share/man/man1/intbytes.1.gz usr/share/man/man1/intradix.1.gz \
              usr/share/man/man3/int_count_from_str.3.gz usr/share/man/man3/int_list_from_str.3.gz; do
  grep -qx "$wanted" "$work/contents" || { echo "the package lacks $wanted"; exit 1; }
done
dpkg-deb --extract "$deb" "$work/root"
"$nm" "$work/root/usr/lib/libint_split.a" | grep ' T int_list_from_str$' > /dev/null ||
  { echo "the packaged archive lost its symbols"; exit 1; }
echo "fields and contents as expected"

#!/usr/bin/env bash
# Builds the three Debian packages from the build folder and checks, for each,
# its fields, where its files land once unpacked, the shared library's exports
# and lintian's verdict (no error, no warning). Ends with status 77, which the
# test takes as skipped, when lintian is not installed, once all else passed.
# Usage: check_deb.sh BUILD_DIR ARCHITECTURE NM (NM: the target's nm)
set -euo pipefail
build=$1
architecture=$2
nm=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" > /dev/null
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
multiarch=$(sed -n 's/^CMAKE_LIBRARY_ARCHITECTURE:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ -n $multiarch ]] || multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=lib\///p' "$build/CMakeCache.txt")
lib=usr/lib/$multiarch
lib_relative=lib/$multiarch

# The newest GLIBC symbol version the ELF files given need.
newest_glibc() {
  readelf -W --dyn-syms "$@" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1
}

# A Depends on libc of at least the version its binaries need, under root.
check_libc_dependency() {
  local package=$1 depends=$2 root=$3
  shift 3
  [[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\)$ ]] || fail "$package: Depends is $depends"
  local needed
  needed=$(cd "$root" && newest_glibc "$@")
  dpkg --compare-versions "${BASH_REMATCH[1]}" ge "$needed" ||
    fail "$package: Depends is $depends, but its binaries need GLIBC $needed"
}

# package section depends files...; a depends of "libc" stands for a libc
# dependency that check_libc_dependency checks against the package's files.
check_package() {
  local package=$1 section=$2 depends=$3
  shift 3
  local deb=$work/${package}_${version}_${architecture}.deb
  [[ -f $deb ]] || fail "no $(basename "$deb") was made"
  field() { dpkg-deb --field "$deb" "$1"; }
  [[ $(field Package) == "$package" ]] || fail "$package: Package is $(field Package)"
  [[ $(field Architecture) == "$architecture" ]] ||
    fail "$package: Architecture is $(field Architecture), not $architecture"
  [[ $(field Section) == "$section" ]] || fail "$package: Section is $(field Section)"
  if [[ $depends != libc ]]; then
    [[ $(field Depends) == "$depends" ]] || fail "$package: Depends is $(field Depends)"
  fi
  [[ $(field Maintainer) == "The quartet project <"*">" ]] || fail "$package: Maintainer is $(field Maintainer)"
  [[ $(field Description | head -1) != "" ]] || fail "$package: no synopsis"
  local root=$work/root/$package
  mkdir -p "$root"
  dpkg-deb --extract "$deb" "$root"
  for wanted in "$@" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
    [[ -e $root/$wanted || -L $root/$wanted ]] || fail "$package lacks $wanted"
  done
  head -1 "$root/usr/share/doc/$package/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "$package: the copyright file is not in the machine-readable format"
  gzip -dc "$root/usr/share/doc/$package/changelog.gz" | head -1 | grep -q "^quartet ($version) " ||
    fail "$package: the changelog does not open with this version"
  if [[ $depends == libc ]]; then
    local binaries=()
    for file in "$@"; do
      [[ -f $root/$file && ! -L $root/$file && $file != *.gz ]] && binaries+=("$file")
    done
    check_libc_dependency "$package" "$(field Depends)" "$root" "${binaries[@]}"
  fi
  echo "$package: fields and files as expected"
}

check_package quartet utils libc \
  usr/bin/vuvezeruz usr/bin/consonly usr/bin/intbytes usr/bin/intradix \
  usr/share/man/man1/vuvezeruz.1.gz usr/share/man/man1/consonly.1.gz \
  usr/share/man/man1/intbytes.1.gz usr/share/man/man1/intradix.1.gz
check_package libint-split1 libs libc \
  "$lib/libint_split.so.1" "$lib/libint_split.so.1.0.0"
check_package libint-split-dev libdevel "libint-split1 (= $version)" \
  usr/include/int_split.h "$lib/libint_split.a" "$lib/libint_split.so" \
  "$lib/cmake/int_split/int_split-config.cmake" "$lib/pkgconfig/int_split.pc" \
  usr/share/man/man3/int_count_from_str.3.gz usr/share/man/man3/int_list_from_str.3.gz

library=$work/root/libint-split1/$lib/libint_split.so.1.0.0
"$(dirname "$0")/../exports.sh" "$nm" "$library" int_count_from_str int_list_from_str
[[ $(readlink "$work/root/libint-split-dev/$lib/libint_split.so") == libint_split.so.1 ]] ||
  fail "the development link does not name libint_split.so.1"
control=$(dpkg-deb --ctrl-tarfile "$work/libint-split1_${version}_${architecture}.deb" | tar -xO ./shlibs ./triggers)
grep -qx "libint_split 1 libint-split1 (>= $version)" <<< "$control" || fail "no shlibs entry"
symbols=$(dpkg-deb --ctrl-tarfile "$work/libint-split1_${version}_${architecture}.deb" | tar -xO ./symbols)
[[ $symbols == "$(cat "$(dirname "$0")/../../debian/libint-split1.symbols")" ]] ||
  fail "the symbols file is not the source package's: $symbols"
grep -qx 'activate-noawait ldconfig' <<< "$control" || fail "no ldconfig trigger"
# The libraries of several architectures install side by side; the programs
# are one architecture's.
for package in libint-split1:same libint-split-dev:same quartet:no; do
  multi_arch=$(dpkg-deb --field "$work/${package%%:*}_${version}_${architecture}.deb" Multi-Arch)
  [[ $multi_arch == "${package#*:}" ]] || fail "${package%%:*}: Multi-Arch is $multi_arch"
done
# The pkg-config file names plain folders under /usr.
pc=$work/root/libint-split-dev/$lib/pkgconfig/int_split.pc
grep -qx 'prefix=/usr' "$pc" && grep -qx "libdir=\${prefix}/$lib_relative" "$pc" &&
  grep -qx 'includedir=${prefix}/include' "$pc" || { cat "$pc"; fail "int_split.pc names other folders"; }

if ! command -v lintian > /dev/null; then
  echo "lintian is not installed: its check is skipped"
  exit 77
fi
# lintian warns when run as root, which a build in a container often is.
lintian --fail-on error,warning "$work"/*.deb 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$work"/*.deb > /dev/null 2>&1 || fail "lintian found errors or warnings"
echo "lintian: no error, no warning"

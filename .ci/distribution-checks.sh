#!/usr/bin/env bash
# The build as a distribution makes it, checked three ways:
#   buildflags            a build under dpkg-buildflags' flags: each flag reaches
#                         every compile and link, and hardening-check is clean
#   multi-arch AMD64 I386 the library packages of two build folders (amd64 and
#                         i386): Multi-Arch: same, the files they share
#                         byte-identical, and both installed side by side into
#                         a dpkg root of their own
#   reproducible          RelWithDebInfo packages from two clones of this one at
#                         folders of different depth, with SOURCE_DATE_EPOCH:
#                         byte-identical
# Usage: .ci/distribution-checks.sh CHECK [ARGUMENTS]
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

buildflags() {
  local build=$work/buildflags
  (
    eval "$(dpkg-buildflags --export=sh)"
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
    cmake --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
    if grep -q 'warning:' "$work/build.log"; then
      grep 'warning:' "$work/build.log"
      fail "the build under dpkg-buildflags has warnings"
    fi
    # Each flag, in every compile command of its language and in every link.
    python3 - "$build/compile_commands.json" "$build/build.ninja" << 'EOF'
import json, os, re, shlex, sys
commands = json.load(open(sys.argv[1]))
wanted = {'c': shlex.split(os.environ['CFLAGS']) + shlex.split(os.environ['CPPFLAGS']),
          'c++': shlex.split(os.environ['CXXFLAGS']) + shlex.split(os.environ['CPPFLAGS'])}
for command in commands:
    language = 'c' if command['file'].endswith('.c') else 'c++'
    words = shlex.split(command['command'])
    missing = [flag for flag in wanted[language] if flag not in words]
    if missing:
        sys.exit(f"{command['file']} is compiled without {' '.join(missing)}")
links = [line for line in open(sys.argv[2]) if re.match(r'\s+LINK_FLAGS = ', line)]
for flag in shlex.split(os.environ['LDFLAGS']):
    if not links or any(flag not in line for line in links):
        sys.exit(f"a link is made without {flag}")
print(f"every flag of dpkg-buildflags in {len(commands)} compiles and {len(links)} links")
EOF
  )
  "$source/.ci/hardening-check.sh" "$build"
}

# Makes the packages of the build folder in folder out.
packages_of() {
  local build=$1 out=$2
  mkdir -p "$out"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" > /dev/null
}

multi_arch() {
  local amd64=$1 i386=$2
  packages_of "$amd64" "$work/amd64"
  packages_of "$i386" "$work/i386"
  local debs=()
  for package in libint-split1 libint-split-dev; do
    for architecture in amd64 i386; do
      local deb
      deb=$(ls "$work/$architecture/${package}_"*"_$architecture.deb")
      [[ $(dpkg-deb --field "$deb" Multi-Arch) == same ]] ||
        fail "$(basename "$deb") is not Multi-Arch: same"
      mkdir -p "$work/tree/$package/$architecture"
      dpkg-deb --extract "$deb" "$work/tree/$package/$architecture"
      debs+=("$deb")
    done
    # What lies outside the architecture's own library folder is shared.
    local shared=0
    while IFS= read -r file; do
      cmp "$work/tree/$package/amd64/$file" "$work/tree/$package/i386/$file" ||
        fail "$package: $file differs between amd64 and i386"
      shared=$((shared + 1))
    done < <(cd "$work/tree/$package/amd64" && find . -type f ! -path './usr/lib/*-linux-gnu/*')
    local listed
    listed=$(cd "$work/tree/$package/i386" && find . -type f ! -path './usr/lib/*-linux-gnu/*' | wc -l)
    [[ $listed == "$shared" ]] || fail "$package: i386 has $listed shared files, amd64 $shared"
    echo "$package: $shared shared files identical on amd64 and i386"
  done
  # Both library packages of both architectures, into a dpkg database of their
  # own (without libc, so its dependencies are forced): no file conflicts.
  local root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  dpkg --root="$root" --add-architecture i386
  dpkg --root="$root" --force-depends --force-script-chrootless --install "${debs[@]}" \
    > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the packages do not install side by side"; }
  dpkg --root="$root" --list 'libint-split*' | grep '^ii'
  for triplet in x86_64-linux-gnu i386-linux-gnu; do
    [[ -f $root/usr/lib/$triplet/libint_split.so.1 ]] || fail "no $triplet library installed"
  done
  echo "amd64 and i386 library packages installed side by side"
}

reproducible() {
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
  local clones=("$work/one/quartet" "$work/two/levels/deeper/quartet")
  for clone in "${clones[@]}"; do
    git clone --quiet "$source" "$clone"
    cmake -S "$clone" -B "$clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=OFF > /dev/null
    cmake --build "$clone/build" > /dev/null
    packages_of "$clone/build" "$clone/packages"
  done
  for deb in "${clones[0]}"/packages/*.deb; do
    cmp "$deb" "${clones[1]}/packages/$(basename "$deb")" ||
      fail "$(basename "$deb") differs between the two clones"
    echo "$(basename "$deb"): byte-identical from both clones"
  done
}

check=$1
shift
case $check in
  buildflags) buildflags ;;
  multi-arch) multi_arch "$@" ;;
  reproducible) reproducible ;;
  *) fail "no check $check" ;;
esac

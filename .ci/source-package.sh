#!/usr/bin/env bash
# The Debian source package, as a distribution builds it: dpkg-buildpackage
# (source and binaries) on a copy of the committed tree, lintian on the
# .changes with no error and no warning, then the autopkgtest of the built
# packages on this machine (the null runner installs them here). Everything
# else is written in a temporary folder.
# Usage: .ci/source-package.sh [DEB_BUILD_OPTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
options=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive --format=tar --prefix=quartet/ HEAD | tar -x -C "$work"

(cd "$work/quartet" && DEB_BUILD_OPTIONS="parallel=$(nproc) $options" dpkg-buildpackage -us -uc)
changes=$(echo "$work"/quartet_*.changes)
echo "built:"
sed -n '/^Files:/,$p' "$changes" | tail -n +2 | awk '{ print "  " $NF }'

lintian --fail-on error,warning --display-info --pedantic "$changes"
echo "lintian: no error and no warning"

autopkgtest "$changes" -- null

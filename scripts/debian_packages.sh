#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source package of the checked-out commit, and the binary
# packages from it, as a packager would, in a folder of their own:
#   bash scripts/debian_packages.sh FOLDER
# FOLDER gets the release tarball as parclip_VERSION.orig.tar.gz, the tree
# unpacked from it with this clone's debian/ added (parclip-VERSION/), and
# what dpkg-buildpackage -us -uc makes of it beside them: the .dsc, the
# .debian.tar.xz, the .deb files, the .buildinfo and the .changes.
# DEB_BUILD_OPTIONS passes through (parallel=8, nocheck).
set -euo pipefail

fail() {
  printf 'debian_packages.sh: %s\n' "$*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: bash scripts/debian_packages.sh FOLDER"
mkdir -p "$1"
folder=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
git diff --quiet HEAD -- debian || fail "debian/ has changes not committed, which the tarball's commit does not hold"

version=$(sed -n 's/^project(parclip VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "${debian_version%-*}" = "$version" ] ||
  fail "debian/changelog is at $debian_version, CMakeLists.txt at $version"

tarball=$(bash scripts/release_tarball.sh HEAD "$folder")
mv "$tarball" "$folder/parclip_$version.orig.tar.gz"
tree=$folder/parclip-$version
rm -rf "$tree"
tar -xzf "$folder/parclip_$version.orig.tar.gz" -C "$folder"
git ls-files -z debian | tar --null -T - -cf - | tar -xf - -C "$tree"

cd "$tree"
dpkg-buildpackage -us -uc

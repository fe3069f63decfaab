#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the release tarball of a commit, parclip-VERSION.tar.gz, into a
# folder:
#   bash scripts/release_tarball.sh [REF [FOLDER]]
# REF is a release tag vX.Y.Z, or any commit (HEAD when left out); FOLDER the
# current one when left out. VERSION is the one CMakeLists.txt gives at REF,
# and a tag must name it.
#
# The same bytes from any clone: git archive gives every file the commit's
# date and the tree's order, the permissions are fixed here rather than by
# the clone's configuration, and gzip -n writes no name or date. debian/ is
# left out (.gitattributes): the Debian source package adds it.
set -euo pipefail

fail() {
  printf 'release_tarball.sh: %s\n' "$*" >&2
  exit 1
}

ref=${1:-HEAD}
folder=${2:-.}
[ -d "$folder" ] || fail "no folder $folder"
folder=$(cd "$folder" && pwd)
cd "$(dirname "$0")/.."

commit=$(git rev-parse --verify -q "$ref^{commit}") || fail "$ref names no commit"
version=$(git show "$commit:CMakeLists.txt" | sed -n 's/^project(parclip VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || fail "CMakeLists.txt at $ref gives no version"
if git show-ref -q --verify "refs/tags/$ref"; then
  [ "$ref" = "v$version" ] || fail "the tag $ref is not v$version, the version CMakeLists.txt gives at it"
fi

tarball=$folder/parclip-$version.tar.gz
git -c tar.umask=0022 -c core.autocrlf=false archive --format=tar --prefix="parclip-$version/" "$commit" |
  gzip -9n >"$tarball.part"
mv "$tarball.part" "$tarball"
printf '%s\n' "$tarball"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless every place that names the release names the one version
# CMakeLists.txt gives (project(parclip VERSION ...)):
# - CHANGELOG.md's newest "## VERSION - YYYY-MM-DD" heading, with only an
#   "## Unreleased" heading allowed above it, for the changes since;
# - the .TH line of every manual page: the version, and as its date the
#   date of that heading, the release's;
# - debian/changelog's newest entry: VERSION-REVISION, released (not
#   UNRELEASED) and dated no earlier than the release and not later than
#   now;
# - every version README.md names in a release's file names, tags and
#   strings (parclip_X.Y.Z, parclip-X.Y.Z, vX.Y.Z, "X.Y.Z", .so.X.Y.Z);
# - the files the build writes from it, each given after the version.
#
# Usage: version_test.sh SOURCE_DIR VERSION [BUILT_FILE...]
# VERSION is CMake's PROJECT_VERSION; a BUILT_FILE is version.h as
# configured in the build tree.
set -uo pipefail
source_dir=$1
version=$2
shift 2
export LC_ALL=C
failures=0
fail() {
  printf 'FAILED: %s\n' "$*"
  failures=$((failures + 1))
}

# The scripts that make the release tarball and the Debian packages read the
# version from this line themselves.
read_by_scripts=$(sed -n 's/^project(parclip VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[[ $read_by_scripts == "$version" ]] ||
  fail "CMakeLists.txt: the scripts read '$read_by_scripts' from its project() line, CMake $version"

# CHANGELOG.md: the first "## " heading after an optional "## Unreleased".
release_date=""
while IFS= read -r heading; do
  [[ $heading == '## Unreleased' ]] && continue
  if [[ $heading =~ ^'## '([0-9]+\.[0-9]+\.[0-9]+)' - '([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]]; then
    [[ ${BASH_REMATCH[1]} == "$version" ]] ||
      fail "CHANGELOG.md: the newest release is ${BASH_REMATCH[1]}, not $version"
    release_date=${BASH_REMATCH[2]}
    date -u -d "$release_date" +%F >/dev/null 2>&1 || fail "CHANGELOG.md: $release_date is not a date"
  else
    fail "CHANGELOG.md: '$heading' where the newest release's heading '## $version - YYYY-MM-DD' should be"
  fi
  break
done < <(grep '^## ' "$source_dir/CHANGELOG.md")
[[ -n $release_date ]] || fail "CHANGELOG.md: no heading '## $version - YYYY-MM-DD'"

for page in "$source_dir"/man/*.1; do
  th=$(grep -m1 '^\.TH ' "$page")
  want_version="\"parclip $version\""
  [[ $th =~ ^'.TH '[A-Z_]+' '[1-9]' '([^ ]+)' '(\"[^\"]*\")' ' ]] || {
    fail "${page#"$source_dir"/}: no .TH NAME SECTION DATE \"parclip VERSION\" line: $th"
    continue
  }
  [[ ${BASH_REMATCH[2]} == "$want_version" ]] ||
    fail "${page#"$source_dir"/}: .TH names ${BASH_REMATCH[2]}, not $want_version"
  [[ -z $release_date || ${BASH_REMATCH[1]} == "$release_date" ]] ||
    fail "${page#"$source_dir"/}: .TH is dated ${BASH_REMATCH[1]}, the release $release_date"
done

# debian/changelog: "parclip (VERSION-REVISION) DISTRIBUTION; ..." first,
# its trailer " -- NAME <ADDRESS>  DATE" after the entry.
entry=$(head -n 1 "$source_dir/debian/changelog")
if [[ $entry =~ ^'parclip ('([0-9]+:)?([^-\)]+)-[^\)]+') '([^;]+)';' ]]; then
  [[ ${BASH_REMATCH[2]} == "$version" ]] ||
    fail "debian/changelog: the newest entry is for ${BASH_REMATCH[2]}, not $version"
  [[ ${BASH_REMATCH[3]} != UNRELEASED ]] || fail "debian/changelog: the newest entry is UNRELEASED"
else
  fail "debian/changelog: the first line is not 'parclip (VERSION-REVISION) DISTRIBUTION; ...': $entry"
fi
trailer=$(grep -m1 '^ -- ' "$source_dir/debian/changelog")
entry_date=${trailer#*>  }
if ! entry_seconds=$(date -u -d "$entry_date" +%s 2>/dev/null); then
  fail "debian/changelog: the newest entry's date '$entry_date' is not a date"
elif [[ -n $release_date ]] && ((entry_seconds < $(date -u -d "$release_date" +%s))); then
  fail "debian/changelog: the newest entry is dated $entry_date, before the release on $release_date"
elif ((entry_seconds > $(date -u +%s))); then
  # The packages' files are dated by it only where they are newer, so files
  # made before that date keep the time of the build, and no two builds agree.
  fail "debian/changelog: the newest entry is dated $entry_date, which is still to come"
fi

# README.md: a number that follows a release's name, a tag's v, a quote or
# a shared library's .so.
named=$(grep -o -E '(parclip[-_ ]v?|\bv|"|\.so\.)[0-9]+\.[0-9]+\.[0-9]+' "$source_dir/README.md" |
  sed -E 's/^[^0-9]*//' | sort -u)
for other in $named; do
  [[ $other == "$version" ]] || fail "README.md names version $other: $(grep -n -F "$other" "$source_dir/README.md" | head -n 3)"
done

for built in "$@"; do
  case $built in
    *version.h)
      for part in "MAJOR ${version%%.*}" "MINOR $(cut -d. -f2 <<<"$version")" "PATCH ${version##*.}" \
        "STRING \"$version\""; do
        grep -q -x -F "#define PARCLIP_VERSION_${part% *} ${part#* }" "$built" ||
          fail "$built: no '#define PARCLIP_VERSION_${part% *} ${part#* }'"
      done
      ;;
    *) fail "$built: not a file this test knows how to read" ;;
  esac
done

((failures == 0)) || { printf '%d places disagree with version %s\n' "$failures" "$version"; exit 1; }
printf 'version %s (released %s) everywhere\n' "$version" "$release_date"

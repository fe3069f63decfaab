#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes texts for bench/run.sh from files that a Debian machine already has,
# each the files of one kind in sorted order, repeated to a size:
#
#   doc.txt   English documentation: every file in /usr/share/common-licenses
#             and every README, NEWS, copyright and .txt file under
#             /usr/share/doc that is not compressed
#   vim.txt   a text editor's manual, the .txt files under /usr/share/vim/*/doc
#   src.txt   C and C++ sources: every .c, .cc and .cpp file under /usr
#   inc.txt   C and C++ headers: every file under /usr/include
#
# A kind whose files the machine lacks is left out, with a note.  The texts
# differ from machine to machine with what is installed, so they show how
# real texts compare with the generated ones; the goals are measured on the
# generated ones.
#
# Usage: bash bench/real_texts.sh DIR [SIZE]
# SIZE is in bytes, with K, M or G (default 320M).  Then, for example:
#   bash bench/run.sh DIR/*.txt
set -euo pipefail

fail() {
  printf 'bench/real_texts.sh: %s\n' "$*" >&2
  exit 1
}

(($# == 1 || $# == 2)) || fail "usage: bash bench/real_texts.sh DIR [SIZE]"
dir=$1
size=${2:-320M}
bytes=$(numfmt --from=iec -- "$size" 2>/dev/null) || fail "not a size: $size"
((bytes > 0)) || fail "not a size: $size"
mkdir -p -- "$dir" || fail "cannot make $dir"

# The files found under the given places, sorted, NUL-separated on standard
# output; places that do not exist are skipped.
find_sorted() {
  local -a places=()
  while (($# > 0)) && [[ $1 != -- ]]; do
    [[ -d $1 ]] && places+=("$1")
    shift
  done
  shift
  ((${#places[@]} > 0)) || return 0
  # find reports a directory it cannot read and goes on; so do we.
  { find "${places[@]}" -type f "$@" -print0 || true; } | LC_ALL=C sort -z
}

# make_text NAME: the files named on standard input (NUL-separated), once
# each, then again from the start, until the text has $bytes bytes.
make_text() {
  local name=$1 out=$dir/$1
  local -a files
  mapfile -d '' files
  if ((${#files[@]} == 0)); then
    printf 'bench/real_texts.sh: no files for %s on this machine; left out\n' "$name" >&2
    return 0
  fi
  local once=$out.once
  cat -- "${files[@]}" >"$once" || fail "cannot read the files for $name"
  local once_size
  once_size=$(stat -c %s -- "$once")
  ((once_size > 0)) || fail "the files for $name are empty"
  : >"$out"
  local written=0
  while ((written + once_size <= bytes)); do
    cat -- "$once" >>"$out"
    written=$((written + once_size))
  done
  head -c $((bytes - written)) -- "$once" >>"$out"
  rm -f -- "$once"
  printf '%s: %d files, %d bytes once, %d in all\n' "$out" "${#files[@]}" "$once_size" "$bytes" >&2
}

{
  find_sorted /usr/share/common-licenses --
  find_sorted /usr/share/doc -- \( -name 'README*' -o -name 'NEWS*' -o -name copyright \
    -o -name '*.txt' \) ! -name '*.gz' ! -name '*.bz2' ! -name '*.xz' ! -name '*.zst'
} | make_text doc.txt
find_sorted /usr/share/vim -- -path '*/doc/*.txt' | make_text vim.txt
find_sorted /usr -- \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) | make_text src.txt
find_sorted /usr/include -- | make_text inc.txt

#!/bin/sh
# SPDX-License-Identifier: MIT
# Filters every regular file under SOURCE_DIR through parclip_stdin into the
# same relative path under DEST_DIR, JOBS files at a time (by default as many
# as there are processors).
#
# Usage: filter-tree.sh SOURCE_DIR DEST_DIR [JOBS]
#
# - Every folder under SOURCE_DIR is made under DEST_DIR, empty ones too.
# - A link to a file is followed: its output is the filtered target.
# - A link to a folder is not followed (a tree may hold loops), a dangling
#   link has nothing to filter, and a FIFO, socket or device is no text file
#   (reading a FIFO may wait for ever): each is skipped, saying so on
#   standard error, and makes no output.
# - An empty file gives an empty output; parclip_stdin is not started for it,
#   since it rejects an empty input.
# - Each output is written under a temporary name in its folder (in a
#   hidden folder .filter-tree.PID.d there) and renamed to its own only when
#   parclip_stdin exits 0, so an output that is there is whole.  A failure
#   (an unreadable file, a full disk) names the file and the reason on
#   standard error and leaves no output for it; the other files go on.
# - The status is 0 when every file was filtered, 1 when any failed (the last
#   line says how many), 2 for a wrong use.
# Any name works: names travel NUL-separated and every path starts with "./".
# Needs find -print0 and xargs -0 -P (GNU, BSD and busybox have them).
set -u
me=filter-tree.sh

usage() {
  printf 'usage: %s SOURCE_DIR DEST_DIR [JOBS]\n' "$me" >&2
  exit 2
}

die() {
  printf '%s: %s\n' "$me" "$*" >&2
  exit 2
}

processors() {
  nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1
}

[ $# -eq 2 ] || [ $# -eq 3 ] || usage
source_arg=$1
dest_arg=$2
jobs=${3:-$(processors)}
case $jobs in '' | *[!0-9]* | 0*) die "JOBS must be a whole number above 0, not '$jobs'" ;; esac
command -v parclip_stdin >/dev/null 2>&1 || die "parclip_stdin is not on PATH"
[ -d "$source_arg" ] || die "$source_arg: not a folder"
source=$(cd -P -- "$source_arg" && pwd -P) || die "$source_arg: cannot enter it"
mkdir -p -- "$dest_arg" || die "$dest_arg: cannot make it"
dest=$(cd -P -- "$dest_arg" && pwd -P) || die "$dest_arg: cannot enter it"
case $dest/ in "$source"/*) die "$dest_arg is inside $source_arg: its outputs would be filtered again" ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/filter-tree.XXXXXX") || die "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# One byte is appended to each log for each file, so that the counts hold
# whatever the names hold.
: >"$work/failed"
: >"$work/skipped"

count_bytes() {
  wc -c <"$1" | tr -d ' '
}

failed_step() {
  printf '%s: %s\n' "$me" "$*" >&2
  printf x >>"$work/failed"
}

# The folders first, so that no worker waits for one.
(cd "$source" && find . -type d -print0) >"$work/folders" ||
  failed_step "$source_arg: find could not read every folder; what it read is filtered"
(cd "$dest" && xargs -0 mkdir -p --) <"$work/folders" ||
  failed_step "$dest_arg: could not make every folder"

(cd "$source" && find . ! -type d -print0) >"$work/files" ||
  failed_step "$source_arg: find could not list every file; what it listed is filtered"
files=$(tr -cd '\000' <"$work/files" | wc -c | tr -d ' ')

# A worker filters a batch of files one after another: starting one shell a
# file would cost as much as parclip_stdin itself.  Batches small enough
# that every job gets several keep a long file from leaving the others idle.
batch=$((files / (jobs * 4)))
[ "$batch" -ge 1 ] || batch=1
[ "$batch" -le 64 ] || batch=64

# Arguments: SOURCE DEST SOURCE_ARG WORK, then the files, each "./PATH".
# $$ is the worker's own, so that temporary names never meet.  A mv for each
# file costs about what parclip_stdin does, so the outputs of a run of files
# in one folder wait, under their own names, in a hidden folder beside them,
# and one mv at the end of the run renames them all into place.
worker='
source=$1 dest=$2 shown=$3 work=$4
shift 4
tmp= held= held_in=
trap '\''rm -rf -- "$tmp" "$held"; exit 130'\'' INT
trap '\''rm -rf -- "$tmp" "$held"; exit 143'\'' TERM
say() { printf "filter-tree.sh: %s\n" "$*" >&2; }
skip() { say "skipped $shown/${f#./}: $1"; printf x >>"$work/skipped"; }
fail() { say "FAILED $shown/${1#./}: $2"; printf x >>"$work/failed"; }
# Called with the patterns "$held"/* "$held"/.[!.]* "$held"/..?*, of which
# those that match nothing are left out.
place() {
  n=$#
  while [ "$n" -gt 0 ]; do
    if [ -e "$1" ]; then set -- "$@" "$1"; fi
    shift
    n=$((n - 1))
  done
  if [ $# -gt 0 ] && ! mv -f -- "$@" "$dest/$held_in/" 2>"$work/error.$$"; then
    for o do
      if [ -e "$o" ]; then fail "$held_in/${o##*/}" "cannot rename its output: $(cat "$work/error.$$")"; fi
    done
  fi
  rm -rf -- "$held"
  held= held_in=
}
while [ $# -gt 0 ]; do
  f=$1
  shift
  in=$source/$f out=$dest/$f folder=${f%/*}
  if [ -n "$held" ] && [ "$folder" != "$held_in" ]; then place "$held"/* "$held"/.[!.]* "$held"/..?*; fi
  if [ -L "$in" ] && [ -d "$in" ]; then skip "a link to a folder, not followed"; continue; fi
  if [ -L "$in" ] && [ ! -e "$in" ]; then skip "a dangling link"; continue; fi
  if [ ! -f "$in" ]; then
    if [ -p "$in" ]; then skip "a FIFO"
    elif [ -S "$in" ]; then skip "a socket"
    else skip "a device or other special file"; fi
    continue
  fi
  if [ -d "$out" ] && [ ! -L "$out" ]; then fail "$f" "a folder is in the way of its output"; continue; fi
  if [ -z "$held" ] && [ $# -gt 0 ] && [ "${1%/*}" = "$folder" ] &&
    mkdir -- "$dest/$folder/.filter-tree.$$.d" 2>/dev/null; then
    held=$dest/$folder/.filter-tree.$$.d held_in=$folder
  fi
  if [ -n "$held" ]; then tmp=$held/${f##*/}; else tmp=$dest/$folder/.filter-tree.$$; fi
  if [ -s "$in" ]; then
    parclip_stdin 2>"$work/error.$$" <"$in" >"$tmp"
  else
    # Empty: read it all the same, so that an unreadable file still fails.
    (: <"$in") 2>"$work/error.$$" && : >"$tmp"
  fi
  status=$?
  if [ "$status" -ne 0 ]; then
    fail "$f" "status $status: $(cat "$work/error.$$")"
    rm -f -- "$tmp"
  elif [ -z "$held" ] && ! mv -f -- "$tmp" "$out" 2>"$work/error.$$"; then
    fail "$f" "cannot rename its output: $(cat "$work/error.$$")"
    rm -f -- "$tmp"
  fi
  tmp=
done
if [ -n "$held" ]; then place "$held"/* "$held"/.[!.]* "$held"/..?*; fi
rm -f -- "$work/error.$$"
'

xargs -0 -n "$batch" -P "$jobs" sh -c "$worker" "$me" "$source" "$dest" "$source_arg" "$work" \
  <"$work/files"
status=$?
[ "$status" -eq 0 ] || failed_step "a worker stopped (xargs status $status): some files were not filtered"

failed=$(count_bytes "$work/failed")
skipped=$(count_bytes "$work/skipped")
if [ "$failed" -ne 0 ]; then
  printf '%s: %s failed, %s skipped, of %s files and links under %s\n' \
    "$me" "$failed" "$skipped" "$files" "$source_arg" >&2
  exit 1
fi
exit 0

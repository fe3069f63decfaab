#!/bin/sh
# SPDX-License-Identifier: MIT
# Filters every regular file under SOURCE_DIR through parclip_stdin into the
# same relative path under DEST_DIR, JOBS files at a time (by default as many
# as there are processors).
#
# Usage: filter-tree.sh SOURCE_DIR DEST_DIR [JOBS]
#
# - DEST_DIR may not be SOURCE_DIR, lie inside it or hold it, nor may a
#   folder link under DEST_DIR lead into SOURCE_DIR (links followed, and a
#   folder mounted at two places counts as one): such a run is refused, with
#   status 2, before anything is made.
# - Every folder under SOURCE_DIR is made under DEST_DIR, empty ones too.
# - A link to a file is followed: its output is the filtered target.
# - A link to a folder is not followed (a tree may hold loops), a dangling
#   link or a link loop has nothing to filter, and a FIFO, socket or device
#   is no text file (reading a FIFO may wait for ever): each is skipped,
#   saying so on standard error, and makes no output.
# - An empty file gives an empty output; parclip_stdin is not started for it,
#   since it rejects an empty input.
# - Each output is written under a temporary name in its folder (in a
#   hidden folder .filter-tree.PID.d there) and renamed to its own only when
#   parclip_stdin exits 0, so an output that is there is whole.  A failure
#   (an unreadable file, a full disk) names the file and the reason on
#   standard error and removes any output of an earlier run for it; the
#   other files go on.
# - No output replaces a file that the run reads, as links can arrange (a
#   link under SOURCE_DIR to a file under DEST_DIR): that file fails and
#   what is there is left as it is.
# - SIGTERM, SIGINT or SIGHUP, to the script or to its process group, stops
#   the run at once: the files being filtered are given up, every temporary
#   file and folder is removed, the last line says that outputs of earlier
#   runs may remain, and the status is 128 + the signal's number.
# - The status is 0 when every file was filtered, 1 when any failed (the last
#   line says how many), 2 for a wrong use.
# Any name works: names travel NUL-separated and every path starts with "./".
# Needs a POSIX sh with test -ef (POSIX since 2024; dash, bash, busybox and
# the BSDs' sh have it), and find -print0, xargs -0 -P, mktemp -d and stat -L
# (GNU, BSD and busybox have them).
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

# Whether the absolute path $1 is the folder $2 or lies inside it, compared
# as files (-ef), so that links and a folder mounted at two places are seen
# through.  Run here and by the check of folder links below.
inside_fn='
inside() {
  inside_p=$1
  while :; do
    [ "$inside_p" -ef "$2" ] && return 0
    case $inside_p in /) return 1 ;; esac
    inside_p=${inside_p%/*}
    [ -n "$inside_p" ] || inside_p=/
  done
}'
eval "$inside_fn"

# The absolute path that $1 names, links followed, whether or not it exists
# yet: its deepest existing folder resolved, and the rest, which mkdir -p
# will make as plain folders, taken as written.
resolved_path() {
  rp_head=$1 rp_rest=
  while [ ! -d "$rp_head" ]; do
    case $rp_head in
      */*) rp_rest=${rp_head##*/}/$rp_rest rp_head=${rp_head%/*} ;;
      *) rp_rest=$rp_head/$rp_rest rp_head=. ;;
    esac
    [ -n "$rp_head" ] || rp_head=/
  done
  rp_path=$(cd -P -- "$rp_head" && pwd -P) || return 1
  rp_ifs=$IFS
  IFS=/
  set -f
  for rp_part in $rp_rest; do
    case $rp_part in
      '' | .) ;;
      ..) rp_path=${rp_path%/*} ;;
      *) rp_path=${rp_path%/}/$rp_part ;;
    esac
    [ -n "$rp_path" ] || rp_path=/
  done
  set +f
  IFS=$rp_ifs
  printf '%s\n' "$rp_path"
}

[ $# -eq 2 ] || [ $# -eq 3 ] || usage
source_arg=$1
dest_arg=$2
jobs=${3:-$(processors)}
case $jobs in '' | *[!0-9]* | 0*) die "JOBS must be a whole number above 0, not '$jobs'" ;; esac
command -v parclip_stdin >/dev/null 2>&1 || die "parclip_stdin is not on PATH"
[ -d "$source_arg" ] || die "$source_arg: not a folder"
source=$(cd -P -- "$source_arg" && pwd -P) || die "$source_arg: cannot enter it"
dest=$(resolved_path "$dest_arg") || die "$dest_arg: cannot enter the folder above it"
if [ "$dest" -ef "$source" ]; then
  die "$dest_arg is $source_arg: its outputs would replace the files it reads"
elif inside "$dest" "$source"; then
  die "$dest_arg is inside $source_arg: its outputs would be filtered again"
elif inside "$source" "$dest"; then
  die "$source_arg is inside $dest_arg: its outputs could replace the files it reads"
fi
# The form of stat that prints a file's device and inode (GNU and busybox
# take -c, BSD -f).
if stat -L -c %i -- "$source" >/dev/null 2>&1; then
  stat_flag=-c
elif stat -L -f %i -- "$source" >/dev/null 2>&1; then
  stat_flag=-f
else
  die "needs stat -L -c or stat -L -f"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/filter-tree.XXXXXX") || die "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
# Until the workers start, a signal ends the run where it is.
stopped_early() {
  printf '%s: stopped by SIG%s before filtering; outputs of earlier runs may remain\n' "$me" "$1" >&2
  exit "$2"
}
trap 'stopped_early HUP 129' HUP
trap 'stopped_early INT 130' INT
trap 'stopped_early TERM 143' TERM
# One byte is appended to each log for each file, so that the counts hold
# whatever the names hold.
: >"$work/failed"
: >"$work/skipped"

count_bytes() {
  wc -c <"$1" | tr -d ' '
}

count_failures() {
  printf '%s: %s\n' "$me" "$2" >&2
  i=0
  while [ "$i" -lt "$1" ]; do
    printf x >>"$work/failed"
    i=$((i + 1))
  done
}

# find's own lines say which folders it could not read; each is one failure.
find_failed() {
  cat "$work/find.err" >&2
  n=$(wc -l <"$work/find.err" | tr -d ' ')
  [ "$n" -ge 1 ] || n=1
  count_failures "$n" "$1"
}

# The folders first, so that no worker waits for one.
(cd "$source" && find . -type d -print0) >"$work/folders" 2>"$work/find.err"
folders_status=$?

# No folder of DEST_DIR may be a link that leads into SOURCE_DIR, where the
# outputs would land among the inputs.
if [ -d "$dest" ]; then
  (cd "$dest" && xargs -0 sh -c "$inside_fn"'
source=$1 shown=$2
shift 2
status=0
for d do
  if [ -L "$d" ] && r=$(cd -P -- "$d" 2>/dev/null && pwd -P) && inside "$r" "$source"; then
    printf "filter-tree.sh: %s/%s is a link into %s: its outputs would land among the files it reads\n" \
      "$0" "${d#./}" "$shown" >&2
    status=1
  fi
done
exit "$status"' "$dest_arg" "$source" "$source_arg") <"$work/folders" || exit 2
fi

mkdir -p -- "$dest_arg" || die "$dest_arg: cannot make it"
[ "$folders_status" -eq 0 ] ||
  find_failed "$source_arg: find could not read every folder; what it read is filtered"
(cd "$dest" && xargs -0 mkdir -p --) <"$work/folders" ||
  count_failures 1 "$dest_arg: could not make every folder"

# The same folders that it could not read fail the second walk too: they
# were counted once.
(cd "$source" && find . ! -type d -print0) >"$work/files" 2>"$work/find.err" ||
  [ "$folders_status" -ne 0 ] ||
  find_failed "$source_arg: find could not list every file; what it listed is filtered"
files=$(tr -cd '\000' <"$work/files" | wc -c | tr -d ' ')

# The device and inode of every input, for the workers to hold each output
# that is already there against.  A dangling link has none.
(cd "$source" && xargs -0 stat -L "$stat_flag" %d:%i --) <"$work/files" >"$work/inputs" 2>/dev/null
# A known link loop, whose error the workers compare with that of a link
# that cannot be followed.
ln -s loop "$work/loop"

# A worker filters a batch of files one after another: starting one shell a
# file would cost as much as parclip_stdin itself.  Batches small enough
# that every job gets several keep a long file from leaving the others idle.
batch=$((files / (jobs * 4)))
[ "$batch" -ge 1 ] || batch=1
[ "$batch" -le 64 ] || batch=64

# Arguments: SOURCE DEST SOURCE_ARG DEST_ARG WORK STAT_FLAG, then the files,
# each "./PATH".  $$ is the worker's own, so that temporary names never
# meet.  A mv for each file costs about what parclip_stdin does, so the
# outputs of a run of files in one folder wait, under their own names, in a
# hidden folder beside them, and one mv at the end of the run renames them
# all into place.  parclip_stdin runs in the background, so that a signal
# is answered at once: the shell runs a trap only once the command it waits
# for has ended, but the wait utility returns at once.
worker='
source=$1 dest=$2 shown=$3 shown_dest=$4 work=$5 stat_flag=$6
shift 6
tmp= held= held_in= child=
error=$work/error.$$
: >"$work/pid.$$"
trap '\''rm -f -- "$work/pid.$$" "$error" "$work/ids.$$"'\'' EXIT
stop() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  rm -rf -- "$tmp" "$held"
  exit "$1"
}
trap '\''stop 129'\'' HUP
trap '\''stop 130'\'' INT
trap '\''stop 143'\'' TERM
say() { printf "filter-tree.sh: %s\n" "$*" >&2; }
skip() { say "skipped $shown/${f#./}: $1"; printf x >>"$work/skipped"; }
fail() { say "FAILED $shown/${1#./}: $2"; printf x >>"$work/failed"; }
# A file that fails leaves no output, not even one of an earlier run.
give_up() {
  rm -f -- "$tmp"
  if { [ -e "$dest/$1" ] || [ -L "$dest/$1" ]; } && ! rm -f -- "$dest/$1" 2>/dev/null; then
    fail "$1" "$2; the output of an earlier run could not be removed"
  else
    fail "$1" "$2"
  fi
}
# The reason at the end of the error a command or the shell gave.
reason() {
  said=$(cat "$error")
  printf "%s" "${said##*: }"
}
# Whether any of the outputs of the files given is already there and is one
# of the run'\''s inputs.
clash() {
  n=$#
  while [ "$n" -gt 0 ]; do
    if [ -e "$dest/$1" ]; then set -- "$@" "$dest/$1"; fi
    shift
    n=$((n - 1))
  done
  [ $# -gt 0 ] || return 1
  stat -L "$stat_flag" %d:%i -- "$@" >"$work/ids.$$" 2>/dev/null
  grep -q -x -F -f "$work/ids.$$" "$work/inputs"
}
unfollowed() {
  if find -L "$in" -prune >/dev/null 2>"$error"; then
    echo "a dangling link"
    return
  fi
  why=$(reason)
  find -L "$work/loop" -prune >/dev/null 2>"$error"
  if [ "$why" = "$(reason)" ]; then echo "a link loop"; else echo "a link that cannot be followed: $why"; fi
}
# Called with the patterns "$held"/* "$held"/.[!.]* "$held"/..?*, of which
# those that match nothing are left out.
place() {
  n=$#
  while [ "$n" -gt 0 ]; do
    if [ -e "$1" ]; then set -- "$@" "$1"; fi
    shift
    n=$((n - 1))
  done
  if [ $# -gt 0 ] && ! mv -f -- "$@" "$dest/$held_in/" 2>"$error"; then
    why=$(cat "$error")
    for o do
      if [ -e "$o" ]; then give_up "$held_in/${o##*/}" "cannot rename its output: $why"; fi
    done
  fi
  rm -rf -- "$held"
  held= held_in=
}
[ ! -e "$work/stop" ] || exit 0
# Only when some output of the batch is an input is each one looked at.
careful=
if clash "$@"; then careful=yes; fi
while [ $# -gt 0 ]; do
  [ ! -e "$work/stop" ] || stop 143
  f=$1
  shift
  in=$source/$f out=$dest/$f folder=${f%/*}
  if [ -n "$held" ] && [ "$folder" != "$held_in" ]; then place "$held"/* "$held"/.[!.]* "$held"/..?*; fi
  if [ -L "$in" ] && [ -d "$in" ]; then skip "a link to a folder, not followed"; continue; fi
  if [ -L "$in" ] && [ ! -e "$in" ]; then skip "$(unfollowed)"; continue; fi
  if [ ! -f "$in" ]; then
    if [ -p "$in" ]; then skip "a FIFO"
    elif [ -S "$in" ]; then skip "a socket"
    else skip "a device or other special file"; fi
    continue
  fi
  if [ -d "$out" ]; then
    if [ -L "$out" ]; then fail "$f" "a link to a folder is in the way of its output"
    else fail "$f" "a folder is in the way of its output"; fi
    continue
  fi
  if [ -n "$careful" ] && clash "$f"; then
    fail "$f" "its output $shown_dest/${f#./} is a file this run reads: left as it is"
    continue
  fi
  # Named before it is made, so that a signal in between finds it.
  if [ -z "$held" ] && [ $# -gt 0 ] && [ "${1%/*}" = "$folder" ]; then
    held=$dest/$folder/.filter-tree.$$.d
    if mkdir -- "$held" 2>/dev/null; then held_in=$folder; else held=; fi
  fi
  if [ -n "$held" ]; then tmp=$held/${f##*/}; else tmp=$dest/$folder/.filter-tree.$$; rm -f -- "$tmp"; fi
  # Which of the input and the output could not be opened, if one could not.
  opened=
  if [ -s "$in" ]; then
    { opened=input; {
      opened=both
      parclip_stdin <&3 >&4 3<&- 4>&- &
      child=$!
      wait "$child" 2>/dev/null
      status=$?
      child=
    } 4>"$tmp"; } 2>"$error" 3<"$in"
  else
    # Empty: opened all the same, so that an unreadable file still fails.
    { opened=input; { opened=both status=0; } 4>"$tmp"; } 2>"$error" 3<"$in"
  fi
  if [ -z "$opened" ]; then
    give_up "$f" "cannot read it: $(reason)"
  elif [ "$opened" = input ]; then
    give_up "$f" "cannot write its output $shown_dest/${f#./}: $(reason)"
  elif [ "$status" -ne 0 ]; then
    if [ "$status" -gt 128 ] && [ ! -s "$error" ]; then
      give_up "$f" "status $status: killed by SIG$(kill -l "$status")"
    else
      give_up "$f" "status $status: $(cat "$error")"
    fi
  elif [ -z "$held" ] && ! mv -f -- "$tmp" "$out" 2>"$error"; then
    give_up "$f" "cannot rename its output: $(cat "$error")"
  fi
  tmp=
done
if [ -n "$held" ]; then place "$held"/* "$held"/.[!.]* "$held"/..?*; fi
'

# A signal stops the workers (those that start later see the stop file and
# start nothing) and xargs, and then the run waits for them to clean up.
# Workers started in the background ignore SIGINT, so they are sent SIGTERM.
stopped_by=
stop_run() {
  stopped_by=$1 stopped_status=$2
  : >"$work/stop"
  for pid_file in "$work"/pid.*; do
    [ -e "$pid_file" ] && kill -TERM "${pid_file##*.}" 2>/dev/null
  done
  [ -z "$xargs_pid" ] || kill -TERM "$xargs_pid" 2>/dev/null
}
workers_gone() {
  for pid_file in "$work"/pid.*; do
    [ -e "$pid_file" ] || continue
    kill -0 "${pid_file##*.}" 2>/dev/null && return 1
  done
  return 0
}

xargs_pid=
trap 'stop_run HUP 129' HUP
trap 'stop_run INT 130' INT
trap 'stop_run TERM 143' TERM
xargs -0 -n "$batch" -P "$jobs" sh -c "$worker" "$me" "$source" "$dest" "$source_arg" "$dest_arg" \
  "$work" "$stat_flag" <"$work/files" &
xargs_pid=$!
while :; do
  wait "$xargs_pid" 2>/dev/null
  status=$?
  [ -n "$stopped_by" ] && kill -0 "$xargs_pid" 2>/dev/null || break
done

failed=$(count_bytes "$work/failed")
skipped=$(count_bytes "$work/skipped")
if [ -n "$stopped_by" ]; then
  tries=0
  while ! workers_gone && [ "$tries" -lt 50 ]; do
    sleep 0.1 2>/dev/null || sleep 1
    tries=$((tries + 1))
  done
  failed=$(count_bytes "$work/failed")
  skipped=$(count_bytes "$work/skipped")
  printf '%s: stopped by SIG%s: %s failed, %s skipped, of %s files and links under %s; outputs of earlier runs may remain\n' \
    "$me" "$stopped_by" "$failed" "$skipped" "$files" "$source_arg" >&2
  exit "$stopped_status"
fi
[ "$status" -eq 0 ] ||
  count_failures 1 "a worker stopped (xargs status $status): some files were not filtered, and outputs of earlier runs may remain for them"
failed=$(count_bytes "$work/failed")
if [ "$failed" -ne 0 ]; then
  printf '%s: %s failed, %s skipped, of %s files and links under %s\n' \
    "$me" "$failed" "$skipped" "$files" "$source_arg" >&2
  exit 1
fi
exit 0

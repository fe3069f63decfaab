#!/bin/bash
# SPDX-License-Identifier: MIT
#SBATCH --job-name=parclip
#SBATCH --output=parclip-%A_%a.log
#SBATCH --cpus-per-task=1
#
# A Slurm array job that filters the files of a list with parclip_stdin,
# each file whole.  Array task i of N filters every Nth entry of the list
# from the (i+1)th, one after another: a task a file would cost Slurm's
# start-up of a job for each.  On a file system every node sees, make the
# folders and the list (NUL-separated, each path "./..." under SOURCE) first:
#
#   mkdir -p DEST
#   (cd SOURCE && find . -type d -print0) | (cd DEST && xargs -0 mkdir -p --)
#   (cd SOURCE && find . ! -type d -print0) > files.list
#   sbatch --array=0-9 slurm-filter-array.sh files.list SOURCE DEST
#
# The array must be one range (0-9, or 1-10, with any %limit).  A task
# refuses, with status 2 and before it writes anything, a DEST that is
# SOURCE, lies inside it or holds it (links followed, and a folder mounted
# at two places counts as one).  A link to a file is followed; a link to a
# folder, a dangling link, a link loop and anything else that is not a
# regular file is skipped and logged as "SKIP file: why".  An empty file
# gives an empty output without parclip_stdin, which rejects an empty input.
# Each output is written to a temporary name beside it and renamed only when
# parclip_stdin exits 0; a file that fails loses any output of an earlier
# run.  No output replaces a file that the job reads, as links can arrange
# (a link under SOURCE to a file under DEST), nor goes into a folder of DEST
# that a link leads into SOURCE: that file fails and what is there is left
# as it is.  Without accounting Slurm keeps no exit status of a task, so the
# task's log (its --output) holds them: a line "FAIL status file" for each
# file that failed ("-" when parclip_stdin did not run), with the reason on
# the next, and a last line with the counts; the task exits 1 when any file
# failed.
set -u
list=${1:?usage: sbatch --array=0-N $0 LIST SOURCE DEST}
source=${2:?usage: sbatch --array=0-N $0 LIST SOURCE DEST}
dest=${3:?usage: sbatch --array=0-N $0 LIST SOURCE DEST}
task=${SLURM_ARRAY_TASK_ID:?not an array task: submit with sbatch --array}
first=${SLURM_ARRAY_TASK_MIN:?}
tasks=$((SLURM_ARRAY_TASK_MAX - first + 1))
nth=$((task - first + 1))
((nth >= 1 && nth <= tasks)) || { echo "task $task is outside $first-$SLURM_ARRAY_TASK_MAX" >&2; exit 2; }
[ -r "$list" ] || { echo "cannot read the list $list" >&2; exit 2; }
[ -d "$source" ] || { echo "$source: not a folder" >&2; exit 2; }
[ -d "$dest" ] || { echo "$dest: not a folder (make the folders first)" >&2; exit 2; }

# Whether the absolute path $1 is the folder $2 or lies inside it, compared
# as files (-ef), so that links and a folder mounted at two places are seen
# through.
inside() {
  local path=$1
  while :; do
    [ "$path" -ef "$2" ] && return 0
    [ "$path" = / ] && return 1
    path=${path%/*}
    path=${path:-/}
  done
}
real_source=$(realpath -e -- "$source") && real_dest=$(realpath -e -- "$dest") || exit 2
if inside "$real_dest" "$real_source"; then
  echo "$dest is or lies inside $source: its outputs would be filtered again" >&2
  exit 2
elif inside "$real_source" "$real_dest"; then
  echo "$source is inside $dest: its outputs could replace the files it reads" >&2
  exit 2
fi

# Unique among every task of every job that writes into the same folders.
tmp_name=.parclip.${SLURM_ARRAY_JOB_ID:-$SLURM_JOB_ID}.$task
scratch=$(mktemp -d) || exit 2
trap 'rm -rf -- "$scratch"' EXIT
errors=$scratch/errors said=$scratch/said
ln -s loop "$scratch/loop"

filtered=0 skipped=0 failed=0
skip() {
  printf 'SKIP %s: %s\n' "$source/${f#./}" "$1"
  skipped=$((skipped + 1))
}
failure() {
  printf 'FAIL %s %s\n' "$1" "$source/${f#./}"
  printf '  %s\n' "$2"
  failed=$((failed + 1))
}
# A file that fails leaves no output, not even one of an earlier run.
give_up() {
  rm -f -- "$tmp"
  if { [ -e "$out" ] || [ -L "$out" ]; } && ! rm -f -- "$out" 2>/dev/null; then
    failure "$1" "$2; the output of an earlier run could not be removed"
  else
    failure "$1" "$2"
  fi
}
# The reason at the end of the error that a command or the shell gave.
reason() {
  local said
  said=$(<"$errors")
  printf '%s' "${said##*: }"
}
# Why a link that -e finds nothing at leads nowhere.
unfollowed() {
  if find -L "$in" -prune >/dev/null 2>"$errors"; then echo "a dangling link"; return; fi
  local why loop
  why=$(<"$errors")
  find -L "$scratch/loop" -prune >/dev/null 2>"$errors"
  loop=$(<"$errors")
  if [ "${why##*: }" = "${loop##*: }" ]; then echo "a link loop"; else echo "a link that cannot be followed: ${why##*: }"; fi
}

# GNU split's round-robin share: the nth of every $tasks entries.
mapfile -d '' -t share < <(split -t '\0' -n "r/$nth/$tasks" -- "$list")
wait "$!" || { echo "split could not read the list $list" >&2; exit 2; }

# The outputs of the share that are already there and are files the job
# reads: their device and inode, held against those of every input.
declare -A output_id=() clashes=()
while IFS= read -r -d '' id && IFS= read -r -d '' name; do
  output_id[$name]=$id
done < <(printf '%s\0' "${share[@]}" | (cd "$dest" && xargs -0 stat -L --printf '%d:%i\0%n\0' -- 2>/dev/null))
if ((${#output_id[@]})); then
  printf '%s\n' "${output_id[@]}" >"$scratch/outputs"
  while IFS= read -r id; do
    clashes[$id]=1
  done < <((cd "$source" && xargs -0 stat -L -c '%d:%i' -- 2>/dev/null) <"$list" | grep -x -F -f "$scratch/outputs")
fi
# Each folder of an output, once: whether a link leads it into SOURCE.
declare -A into_source=()

for f in "${share[@]}"; do
  in=$source/$f out=$dest/$f
  tmp=
  if [ -L "$in" ] && [ -d "$in" ]; then skip "a link to a folder, not followed"; continue; fi
  if [ -L "$in" ] && [ ! -e "$in" ]; then skip "$(unfollowed)"; continue; fi
  if [ ! -f "$in" ]; then skip "not a regular file"; continue; fi
  if [ -d "$out" ]; then failure - "a folder, or a link to one, is in the way of its output"; continue; fi
  rel=${f#./}
  case $rel in */*) folder=$dest/${rel%/*} ;; *) folder=$dest ;; esac
  if [ -z "${into_source[$folder]:-}" ]; then
    into_source[$folder]=no
    real=$(realpath -e -- "$folder" 2>/dev/null) && inside "$real" "$real_source" && into_source[$folder]=yes
  fi
  if [ "${into_source[$folder]}" = yes ]; then
    failure - "its folder $folder leads into $source through a link"
    continue
  fi
  if [ -n "${output_id[$f]:-}" ] && [ -n "${clashes[${output_id[$f]}]:-}" ]; then
    failure - "its output $dest/$rel is a file this job reads: left as it is"
    continue
  fi
  tmp=$folder/$tmp_name
  # Which of the input and the output could not be opened, if one could
  # not: the shell's own failure, not the program's.  An empty file is
  # opened all the same, so that an unreadable one still fails.
  opened=
  : >"$said"
  { opened=input; {
    opened=both status=0
    if [ -s "$in" ]; then
      parclip_stdin <&3 >&4 3<&- 4>&- 2>"$said"
      status=$?
    fi
  } 4>"$tmp"; } 2>"$errors" 3<"$in"
  if [ -z "$opened" ]; then
    give_up - "cannot read it: $(reason)"
  elif [ "$opened" = input ]; then
    give_up - "cannot write its output $dest/$rel: $(reason)"
  elif ((status > 128)) && [ ! -s "$said" ]; then
    give_up "$status" "killed by SIG$(kill -l "$status")"
  elif ((status != 0)); then
    give_up "$status" "$(<"$said")"
  elif ! mv -f -- "$tmp" "$out" 2>"$errors"; then
    give_up - "cannot rename its output: $(<"$errors")"
  else
    filtered=$((filtered + 1))
  fi
done

printf 'task %s (%d of %d): %d filtered, %d skipped, %d failed\n' \
  "$task" "$nth" "$tasks" "$filtered" "$skipped" "$failed"
((failed == 0))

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
# The array must be one range (0-9, or 1-10, with any %limit).  A link to a
# file is followed; a link to a folder, a dangling link and anything else that
# is not a regular file is skipped and logged as "SKIP file: why".  An empty
# file gives an empty output without parclip_stdin, which rejects an empty
# input.  Each output is written to a temporary name beside it and renamed
# only when parclip_stdin exits 0.  Without accounting Slurm keeps no exit
# status of a task, so the task's log (its --output) holds them: a line
# "FAIL status file" for each file that failed, with the reason on the next,
# and a last line with the counts; the task exits 1 when any file failed.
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

# Unique among every task of every job that writes into the same folders.
tmp_name=.parclip.${SLURM_ARRAY_JOB_ID:-$SLURM_JOB_ID}.$task
errors=$(mktemp) || exit 2
trap 'rm -f -- "$errors"' EXIT

filtered=0 skipped=0 failed=0
skip() {
  printf 'SKIP %s: %s\n' "$source/${f#./}" "$1"
  skipped=$((skipped + 1))
}
failure() {
  printf 'FAIL %s %s\n' "$1" "$source/${f#./}"
  printf '  %s\n' "$2"
  failed=$((failed + 1))
  rm -f -- "$tmp"
}

# GNU split's round-robin share: the nth of every $tasks entries.
while IFS= read -r -d '' f; do
  in=$source/$f out=$dest/$f
  if [ -L "$in" ] && [ -d "$in" ]; then skip "a link to a folder, not followed"; continue; fi
  if [ -L "$in" ] && [ ! -e "$in" ]; then skip "a dangling link"; continue; fi
  if [ ! -f "$in" ]; then skip "not a regular file"; continue; fi
  if [ -d "$out" ] && [ ! -L "$out" ]; then failure - "a folder is in the way of its output"; continue; fi
  tmp=${out%/*}/$tmp_name
  if [ -s "$in" ]; then
    parclip_stdin 2>"$errors" <"$in" >"$tmp"
  else
    : 2>"$errors" <"$in" && : >"$tmp"
  fi
  status=$?
  if ((status > 128)) && [ ! -s "$errors" ]; then
    failure "$status" "killed by SIG$(kill -l "$status")"
  elif ((status != 0)); then
    failure "$status" "$(<"$errors")"
  elif ! mv -f -- "$tmp" "$out" 2>"$errors"; then
    failure - "cannot rename its output: $(<"$errors")"
  else
    filtered=$((filtered + 1))
  fi
done < <(split -t '\0' -n "r/$nth/$tasks" -- "$list")
wait "$!" || { echo "split could not read the list $list" >&2; exit 2; }

printf 'task %s (%d of %d): %d filtered, %d skipped, %d failed\n' \
  "$task" "$nth" "$tasks" "$filtered" "$skipped" "$failed"
((failed == 0))

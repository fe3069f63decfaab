#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs examples/filter-tree.sh, and the xargs and GNU parallel commands that
# examples/README.md shows for whole trees (read from it), on a tree of odd
# names, empty files, links, a FIFO and one file whose output cannot be
# written, and checks that every output is what parclip_stdin makes of its file
# alone and that the failure is named.
#
# Usage: filter_tree_test.sh PROGRAM_DIR SOURCE_DIR
set -uo pipefail
program_dir=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
script=$source_dir/examples/filter-tree.sh
export PATH="$program_dir:$PATH" LC_ALL=C
# shellcheck source=tests/nasty_tree.sh
. "$source_dir/tests/nasty_tree.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { nasty_problem "$@"; }

# Runs "$@" and holds its status and standard error against what is wanted.
expect_status() {
  local want=$1 what=$2
  shift 2
  "$@" 2>"$work/stderr"
  local got=$?
  ((got == want)) || fail "$what: status $got, not $want; standard error: $(cat "$work/stderr")"
}
expect_said() {
  grep -q -F -- "$2" "$work/stderr" || fail "$1: standard error does not say '$2': $(cat "$work/stderr")"
}

make_nasty_tree src

# One job: a batch of files in one worker, the failure among them, must go on.
for jobs in 1 4; do
  what="filter-tree.sh with $jobs jobs"
  expect_status 1 "$what" run_with_file_limit sh "$script" src "out$jobs" "$jobs"
  expect_said "$what" "filter-tree.sh: FAILED src/$nasty_failing: status 2: parclip_stdin: write error: File too large"
  expect_said "$what" "filter-tree.sh: skipped src/link to folder: a link to a folder, not followed"
  expect_said "$what" "filter-tree.sh: skipped src/dangling link: a dangling link"
  expect_said "$what" "filter-tree.sh: skipped src/sub/a fifo: a FIFO"
  expect_said "$what" "filter-tree.sh: 1 failed, 3 skipped, of 28 files and links under src"
  check_filtered_tree src "out$jobs" "$nasty_failing" "$what"
done

# Again into the same tree, without the limit: the outputs there are replaced
# and the one that failed is made.
expect_status 0 "filter-tree.sh again" sh "$script" src out4
check_filtered_tree src out4 "" "filter-tree.sh again"

# A folder where an output should go is not filled with a temporary file.
mkdir -p blocked/plain.txt/inner
expect_status 1 "a folder in the way" sh "$script" src blocked
expect_said "a folder in the way" "filter-tree.sh: FAILED src/plain.txt: a folder is in the way of its output"
[ -z "$(ls -A blocked/plain.txt)" ] || [ "$(ls -A blocked/plain.txt)" = inner ] ||
  fail "a folder in the way: something was left in it: $(ls -A blocked/plain.txt)"

# Wrong uses: status 2 and a message, nothing filtered.
while IFS='|' read -r what said args; do
  eval "set -- $args"
  expect_status 2 "$what" sh "$script" "$@"
  expect_said "$what" "$said"
done <<'EOF'
no arguments|usage: filter-tree.sh SOURCE_DIR DEST_DIR [JOBS]|
no such folder|filter-tree.sh: missing: not a folder|missing out
jobs zero|JOBS must be a whole number above 0, not '0'|src out 0
jobs not a number|JOBS must be a whole number above 0, not '4x'|src out 4x
destination inside the source|filter-tree.sh: src/sub/out is inside src|src src/sub/out
EOF
[ ! -e src/sub/out/plain.txt ] || fail "filtered into a folder inside the source"
expect_status 2 "no parclip_stdin" env PATH=/usr/bin:/bin sh "$script" src nowhere
expect_said "no parclip_stdin" "filter-tree.sh: parclip_stdin is not on PATH"

# The commands of examples/README.md, as it shows them, on the same tree
# named as there.
readme_commands=$(awk '/^\$ filter=|^\$ find notes .*\| (xargs|parallel) -0/ { print substr($0, 3) }' \
  "$source_dir/examples/README.md")
mapfile -t lines <<<"$readme_commands"
if [ "${#lines[@]}" -ne 5 ]; then
  fail "examples/README.md: not the five commands this test runs (a definition, two for xargs, two for parallel): $readme_commands"
else
  rm -rf notes && cp -a src notes
  expect_status 123 "the xargs commands of examples/README.md" run_with_file_limit bash -c "${lines[0]}; ${lines[1]}; ${lines[2]}"
  expect_said "the xargs commands of examples/README.md" "FAILED: notes/$nasty_failing"
  check_filtered_tree notes more "$nasty_failing" "the xargs commands of examples/README.md"
  if ! command -v parallel >/dev/null; then
    echo "skipped: the GNU parallel commands of examples/README.md (parallel is not installed)"
  else
    expect_status 1 "the parallel commands of examples/README.md" run_with_file_limit bash -c "${lines[0]}; ${lines[3]}; ${lines[4]}"
    expect_said "the parallel commands of examples/README.md" "FAILED: notes/$nasty_failing"
    check_filtered_tree notes again "$nasty_failing" "the parallel commands of examples/README.md"
    jobs_logged=$(($(wc -l <again.log) - 1))
    expect_status 0 "the parallel command of examples/README.md with --resume-failed" \
      bash -c "${lines[0]}; ${lines[4]/parallel -0/parallel -0 --resume-failed}"
    check_filtered_tree notes again "" "the parallel command of examples/README.md with --resume-failed"
    rerun=$(($(wc -l <again.log) - 1 - jobs_logged))
    ((rerun == 1)) || fail "--resume-failed ran $rerun jobs, not the one that failed"
  fi
fi

((nasty_problems == 0)) || { printf '%d problems\n' "$nasty_problems"; exit 1; }
echo "filter-tree.sh and the commands of examples/README.md: every output checked"

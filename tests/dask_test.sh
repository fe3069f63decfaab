#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs examples/dask-filter-tree.py, on a local cluster of worker processes
# that it starts on 127.0.0.1, over a tree of odd names, links, empty files
# and one file whose output cannot be written, and checks every output and
# what it says; first checks that its cluster listens on 127.0.0.1 alone,
# and that it refuses a destination that holds or is held by its source.
# Run twice into the same tree: the file that fails loses the output of the
# first run, and an output that a link makes an input is not written over.
# Debian's /usr/bin/python3, which has the package, whatever python3 comes
# first on PATH.
#
# Usage: dask_test.sh PROGRAM_DIR SOURCE_DIR
# Exits 77 (skipped) when python3-distributed is not installed.
set -uo pipefail
program_dir=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
example=$source_dir/examples/dask-filter-tree.py
python=/usr/bin/python3
if ! "$python" -c 'import distributed' 2>/dev/null; then
  echo "skipped: the Dask test needs the Debian package python3-distributed ($python cannot import distributed)"
  exit 77
fi
export PATH="$program_dir:$PATH" LC_ALL=C
# shellcheck source=tests/nasty_tree.sh
. "$source_dir/tests/nasty_tree.sh"
fail() { nasty_problem "$@"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export TMPDIR=$work  # the workers' own folders

"$python" "$source_dir/tests/dask_listening.py" "$example" "$source_dir/tests/listening.sh" ||
  fail "the local cluster listens beyond 127.0.0.1"

make_nasty_tree src

# Refused before anything is made, every input as it was.
mkdir -p holder
cp -a src holder/src
ln -s src/sub sub-link
mkdir linked
ln -s ../src/sub linked/sub
before=$(find holder linked -printf '%y %s %p\n' | sort)
while IFS='|' read -r what said args; do
  eval "set -- $args"
  timeout 60 "$python" "$example" "$@" --workers 1 --dashboard 127.0.0.1:0 2>stderr
  status=$?
  ((status == 2)) || fail "$what: status $status, not 2: $(cat stderr)"
  grep -q -F -- "$said" stderr || fail "$what: it does not say '$said': $(cat stderr)"
done <<'EOF'
source inside the destination|error: SOURCE is inside DEST: its outputs could replace the files it reads|holder/src holder
the same folder|error: DEST is SOURCE: its outputs would replace the files it reads|holder/src holder/src/.
destination inside the source through a link|error: DEST is inside SOURCE: its outputs would be filtered again|src sub-link/new
a folder link into the source|/linked/sub is a link into SOURCE: its outputs would land among the files it reads|src linked
EOF
[ "$(find holder linked -printf '%y %s %p\n' | sort)" = "$before" ] || fail "a refused run changed a tree"
[ ! -e src/sub/new ] || fail "a refused run made its destination inside the source"

expect_said() {
  local said
  for said in "$@"; do
    grep -q -F -- "$said" stderr || fail "it does not say '$said': $(cat stderr)"
  done
}
timeout 120 "$python" "$example" src dst --workers 3 --dashboard 127.0.0.1:0 2>stderr
status=$?
((status == 0)) || fail "the first run: status $status, not 0: $(cat stderr)"
check_filtered_tree src dst "" "the Dask example's first run"

# A link to an output of the first run makes that output an input.
ln -s ../../dst/plain.txt src/sub/to-an-output
plain_inode=$(stat -c %i dst/plain.txt)
# The cluster's workers take the file limit from it; Python's subprocess
# starts parclip_stdin with SIGXFSZ at its default, which the limit then kills.
run_with_file_limit timeout 120 "$python" "$example" src dst --workers 3 --dashboard 127.0.0.1:0 \
  2>stderr
status=$?
((status == 1)) || fail "status $status, not 1: $(cat stderr)"
expect_said \
  "dask-filter-tree: FAILED $work/src/$nasty_failing: status -25: killed by SIGXFSZ" \
  "dask-filter-tree: FAILED $work/src/plain.txt: could not filter it: its output $work/dst/plain.txt is a file this run reads: left as it is" \
  "dask-filter-tree: skipped $work/src/link to folder: a link to a folder, not followed" \
  "dask-filter-tree: skipped $work/src/dangling link: a dangling link" \
  "dask-filter-tree: skipped $work/src/link loop: a link loop" \
  "dask-filter-tree: skipped $work/src/sub/a fifo: a FIFO" \
  "dask-filter-tree: 24 of 26 files filtered" \
  "dask-filter-tree: 2 failed" \
  "dask-filter-tree: dashboard at http://127.0.0.1:"
[ "$(stat -c %i dst/plain.txt)" = "$plain_inode" ] || fail "an output that a link reads was written over"
check_filtered_tree src dst "$nasty_failing" "the Dask example"

((nasty_problems == 0)) || { printf '%d problems\n' "$nasty_problems"; exit 1; }
echo "the Dask example on 127.0.0.1: every output checked"

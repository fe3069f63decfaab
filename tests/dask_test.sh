#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs examples/dask-filter-tree.py, on a local cluster of worker processes
# that it starts on 127.0.0.1, over a tree of odd names, links, empty files
# and one file whose output cannot be written, and checks every output and
# what it says; first checks that its cluster listens on 127.0.0.1 alone.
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
# The cluster's workers take the file limit from it; Python's subprocess
# starts parclip_stdin with SIGXFSZ at its default, which the limit then kills.
run_with_file_limit timeout 120 "$python" "$example" src dst --workers 3 --dashboard 127.0.0.1:0 \
  2>stderr
status=$?
((status == 1)) || fail "status $status, not 1: $(cat stderr)"
for said in \
  "dask-filter-tree: FAILED $work/src/$nasty_failing: status -25: killed by SIGXFSZ" \
  "dask-filter-tree: skipped $work/src/link to folder: a link to a folder, not followed" \
  "dask-filter-tree: skipped $work/src/dangling link: a dangling link" \
  "dask-filter-tree: skipped $work/src/sub/a fifo: a FIFO" \
  "dask-filter-tree: 24 of 25 files filtered" \
  "dask-filter-tree: 1 failed" \
  "dask-filter-tree: dashboard at http://127.0.0.1:"; do
  grep -q -F -- "$said" stderr || fail "it does not say '$said': $(cat stderr)"
done
check_filtered_tree src dst "$nasty_failing" "the Dask example"

((nasty_problems == 0)) || { printf '%d problems\n' "$nasty_problems"; exit 1; }
echo "the Dask example on 127.0.0.1: every output checked"

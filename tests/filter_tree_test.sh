#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs examples/filter-tree.sh, and the xargs and GNU parallel commands that
# examples/README.md shows for whole trees (read from it), on a tree of odd
# names, empty files, links, a FIFO and one file whose output cannot be
# written, and checks that every output is what parclip_stdin makes of its
# file alone and that the failure is named.  The script runs under Debian's
# sh, bash in its POSIX mode and busybox (where installed); it must refuse a
# destination that holds or is held by its source, never write an output
# over a file it reads, remove the output of an earlier run for a file that
# fails, and stop at once on a signal, leaving nothing behind.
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

# The shells and tools the script promises to work with: busybox's sh with
# busybox's own find, xargs, stat and the rest first on PATH.
shells=(sh bash)
if command -v busybox >/dev/null; then
  mkdir busybox-tools
  for tool in sh find xargs stat mktemp mv rm mkdir grep cat wc tr ln sleep nproc; do
    ln -s "$(command -v busybox)" "busybox-tools/$tool"
  done
  shells+=(busybox)
else
  echo "skipped: filter-tree.sh under busybox (busybox is not installed)"
fi
# Sets cmd to the command that runs the script under the shell $1, with
# the folder $2 first on PATH; one process, so that its id is the script's.
script_command() {
  case $1 in
    busybox) cmd=(env "PATH=$2:$work/busybox-tools:$PATH" busybox sh "$script") ;;
    bash) cmd=(env "PATH=$2:$PATH" bash --posix "$script") ;;
    *) cmd=(env "PATH=$2:$PATH" sh "$script") ;;
  esac
}
run_script() {
  local cmd
  script_command "$1" "$program_dir"
  shift
  "${cmd[@]}" "$@"
}

# One job: a batch of files in one worker, the failure among them, must go on.
for shell in "${shells[@]}"; do
  for jobs in 1 4; do
    what="filter-tree.sh under $shell with $jobs jobs"
    expect_status 1 "$what" run_with_file_limit run_script "$shell" src "out-$shell-$jobs" "$jobs"
    expect_said "$what" "filter-tree.sh: FAILED src/$nasty_failing: status 2: parclip_stdin: write error: File too large"
    expect_said "$what" "filter-tree.sh: skipped src/link to folder: a link to a folder, not followed"
    expect_said "$what" "filter-tree.sh: skipped src/dangling link: a dangling link"
    expect_said "$what" "filter-tree.sh: skipped src/link loop: a link loop"
    expect_said "$what" "filter-tree.sh: skipped src/sub/a fifo: a FIFO"
    expect_said "$what" "filter-tree.sh: 1 failed, 4 skipped, of 29 files and links under src"
    check_filtered_tree src "out-$shell-$jobs" "$nasty_failing" "$what"
  done
done

# Again into the same tree, without the limit: the outputs there are replaced
# and the one that failed is made.  Then with the limit once more: the file
# that fails loses the output that the run before made.
expect_status 0 "filter-tree.sh again" sh "$script" src out-sh-4
check_filtered_tree src out-sh-4 "" "filter-tree.sh again"
expect_status 1 "filter-tree.sh failing again" run_with_file_limit sh "$script" src out-sh-4
check_filtered_tree src out-sh-4 "$nasty_failing" "filter-tree.sh failing again"

# A folder where an output should go, or a link to one, is not filled with
# a temporary file or the output.
mkdir -p blocked/plain.txt/inner elsewhere
ln -s ../elsewhere 'blocked/with space.txt'
expect_status 1 "a folder in the way" sh "$script" src blocked
expect_said "a folder in the way" "filter-tree.sh: FAILED src/plain.txt: a folder is in the way of its output"
expect_said "a folder in the way" "filter-tree.sh: FAILED src/with space.txt: a link to a folder is in the way of its output"
[ -z "$(ls -A blocked/plain.txt)" ] || [ "$(ls -A blocked/plain.txt)" = inner ] ||
  fail "a folder in the way: something was left in it: $(ls -A blocked/plain.txt)"
[ -z "$(ls -A elsewhere)" ] || fail "a link to a folder in the way: something was put in it: $(ls -A elsewhere)"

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
[ ! -e src/sub/out ] || fail "a refused run made its destination inside the source"
# A PATH without it, whether or not a package put one in /usr/bin.
mkdir empty-path
expect_status 2 "no parclip_stdin" env PATH="$work/empty-path" /bin/sh "$script" src nowhere
expect_said "no parclip_stdin" "filter-tree.sh: parclip_stdin is not on PATH"

# What a tree holds, to show that a run changed nothing in it.
manifest() {
  (cd "$1" && find . -printf '%y %s %l %P\n' | sort && find . -type f -exec cksum {} + | sort)
}

# A destination that holds the source, or lies inside it, links followed,
# is refused before anything is made, and every input stays as it was.
mkdir -p holder
cp -a src holder/src
ln -s holder holder-link
ln -s src/sub sub-link
before=$(manifest holder)
while IFS='|' read -r what said args; do
  eval "set -- $args"
  expect_status 2 "$what" sh "$script" "$@"
  expect_said "$what" "$said"
done <<'EOF'
source inside the destination|filter-tree.sh: holder/src is inside holder: its outputs could replace the files it reads|holder/src holder 1
source inside the destination through a link|filter-tree.sh: holder/src is inside holder-link/: its outputs|holder/src holder-link/
the same folder|filter-tree.sh: holder/src/. is holder/src: its outputs would replace the files it reads|holder/src holder/src/.
destination inside the source through a link|filter-tree.sh: sub-link/new/out is inside src|src sub-link/new/out
destination inside the source, through a folder not made yet|filter-tree.sh: new/../src/sub/new is inside src|src new/../src/sub/new
EOF
[ "$(manifest holder)" = "$before" ] || fail "a refused run changed the tree that holds its source"
[ ! -e src/sub/new ] && [ ! -e new ] || fail "a refused run made its destination inside the source"

# A folder link under the destination that leads into the source is refused
# the same way: nothing is made, not even the other folders.
mkdir linked
ln -s ../src/sub linked/sub
expect_status 2 "a folder link into the source" sh "$script" src linked
expect_said "a folder link into the source" \
  "filter-tree.sh: linked/sub is a link into src: its outputs would land among the files it reads"
[ "$(ls -A linked)" = sub ] || fail "a folder link into the source: the run made $(ls -A linked)"

# Links that lead an output onto an input: a link under the source to an
# output of the run before, and a link in the destination, in place of an
# output, to an input.  Neither input is written over; each file fails.
make_nasty_tree lsrc
expect_status 0 "a first run for the links" sh "$script" lsrc ldst
printf 'Changed (x) since.\n' >lsrc/plain.txt
ln -s ../../ldst/plain.txt lsrc/sub/to-an-output
ln -sf ../lsrc/-leading-dash.txt 'ldst/with space.txt'
cp ldst/plain.txt plain-output
cp lsrc/-leading-dash.txt dash-input
expect_status 1 "links onto inputs" sh "$script" lsrc ldst
expect_said "links onto inputs" \
  "filter-tree.sh: FAILED lsrc/plain.txt: its output ldst/plain.txt is a file this run reads: left as it is"
expect_said "links onto inputs" \
  "filter-tree.sh: FAILED lsrc/with space.txt: its output ldst/with space.txt is a file this run reads: left as it is"
expect_said "links onto inputs" "filter-tree.sh: 2 failed, 4 skipped, of 30 files and links under lsrc"
cmp -s plain-output ldst/plain.txt || fail "links onto inputs: the output that a link reads was written over"
cmp -s dash-input lsrc/-leading-dash.txt || fail "links onto inputs: an input was written over through a link"
cmp -s <(parclip_stdin <plain-output) ldst/sub/to-an-output ||
  fail "links onto inputs: the link to an output was not filtered as its target"

# Unreadable files and folders, and a folder that cannot be written, as a
# user without the power to read everything sees them (root drops it).
unprivileged=()
if ((EUID == 0)) && command -v setpriv >/dev/null; then
  unprivileged=(setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-dac_override,-dac_read_search)
fi
printf 'x\n' >unreadable-probe
chmod 000 unreadable-probe
if "${unprivileged[@]}" cat unreadable-probe >/dev/null 2>&1; then
  echo "skipped: unreadable files and folders (this user reads them all the same, and setpriv cannot stop it)"
else
  make_nasty_tree usrc
  printf 'Secret (x).\n' >usrc/secret.txt
  expect_status 0 "a first run for unreadable files" sh "$script" usrc uout
  chmod 000 usrc/secret.txt
  mkdir usrc/locked
  printf 'Locked (x).\n' >usrc/locked/inside.txt
  chmod 000 usrc/locked
  chmod 555 uout/sub
  what="unreadable files and folders"
  expect_status 1 "$what" "${unprivileged[@]}" sh "$script" usrc uout
  expect_said "$what" "filter-tree.sh: FAILED usrc/secret.txt: cannot read it: Permission denied"
  expect_said "$what" "filter-tree.sh: usrc: find could not read every folder; what it read is filtered"
  expect_said "$what" "filter-tree.sh: FAILED usrc/sub/empty too: cannot write its output uout/sub/empty too: Permission denied"
  expect_said "$what" "filter-tree.sh: 5 failed, 4 skipped, of 30 files and links under usrc"
  ! grep -q 'status 2: filter-tree.sh' "$work/stderr" || fail "$what: the shell's words given as the program's: $(cat "$work/stderr")"
  [ ! -e uout/secret.txt ] || fail "$what: the file that cannot be read kept its earlier output"
  chmod 755 usrc/locked uout/sub
fi

# A signal to the script, or to its process group, stops the run at once:
# every parclip_stdin ended, every temporary file and folder removed, the
# status 128 + the signal's number.  A stand-in for parclip_stdin that never
# ends by itself notes its process id; the jobs get their own process
# groups, where SIGINT is not ignored.
mkdir endless
cat >endless/parclip_stdin <<'EOF'
#!/bin/sh
echo $$ >>"$ENDLESS_PIDS"
exec sleep 120
EOF
chmod +x endless/parclip_stdin
lines() { [ -f "$1" ] && wc -l <"$1" | tr -d ' ' || echo 0; }
# Whether the process runs (a zombie has ended).
running() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
set -m
for shell in "${shells[@]}"; do
  for sig in TERM INT HUP; do
    for to in process group; do
      what="SIG$sig to the script's $to under $shell"
      rm -rf sigout sigtmp && mkdir sigtmp && : >endless.pids
      script_command "$shell" "$work/endless"
      ENDLESS_PIDS=$work/endless.pids TMPDIR=$work/sigtmp "${cmd[@]}" src sigout 3 2>"$work/stderr" &
      pid=$!
      for ((i = 0; i < 100 && $(lines endless.pids) < 3; i++)); do sleep 0.1; done
      (($(lines endless.pids) == 3)) || fail "$what: $(lines endless.pids) files begun, not 3"
      if [ "$to" = process ]; then kill -s "$sig" "$pid"; else kill -s "$sig" -- "-$pid"; fi
      for ((i = 0; i < 100; i++)); do running "$pid" || break; sleep 0.1; done
      if running "$pid"; then
        fail "$what: still running 10 s later"
        kill -KILL -- "-$pid"
      fi
      wait "$pid"
      status=$?
      want=$((128 + $(kill -l "$sig")))
      ((status == want)) || fail "$what: status $status, not $want: $(cat "$work/stderr")"
      expect_said "$what" "filter-tree.sh: stopped by SIG$sig: "
      expect_said "$what" "; outputs of earlier runs may remain"
      left=$(find sigout sigtmp -name '.filter-tree*' -o -path 'sigtmp/*')
      [ -z "$left" ] || fail "$what: left behind: $left"
      while read -r endless; do
        ! running "$endless" || { fail "$what: parclip_stdin $endless still runs"; kill -KILL "$endless"; }
      done <endless.pids
    done
  done
done
set +m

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

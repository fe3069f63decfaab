#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every example that the docs (README.md, examples/README.md,
# HACKING.md, RELEASING.md, bench/README.md) and the manual pages show, read
# from those files as they stand, against the programs just built, and fails
# when what an example prints differs by a byte from what is shown under it.
#
# Usage: examples_test.sh PROGRAM_DIR SOURCE_DIR [EMULATOR...]
# With EMULATOR (a cross build's, such as qemu and its options), the programs
# are run through it, by commands of their names that come first on PATH.
#
# What counts as an example:
# - each doc: in a fenced ```sh block, a line that starts with "$ " is a
#   command and the lines after it, up to the next such line or the end of
#   the block, are its output; a block without such a line is not run (the
#   build commands), nor are the lines before its first one.  A "$ " line in
#   a fenced block of another kind is reported, as it would not be run.
#   README.md and the manual pages must show at least one example.
# - README.md: each row of the table under "| input | output |" is also run
#   through both programs: the input is its first code span, the output the
#   first code span of the second cell, or nothing when that cell begins
#   with "nothing".
# - each manual page: in every .EX/.EE display, the same "$ " lines and the
#   lines under them, with the roff escapes undone.
# - README.md and examples/python/README.md: each ```python block is a whole
#   script, run on its own with the interpreter in PARCLIP_EXAMPLES_PYTHON
#   and PARCLIP_EXAMPLES_PYTHONPATH as its PYTHONPATH (the module just
#   built), in an empty directory; what it prints to standard output must be
#   the ```text block right after it, when one follows with only blank lines
#   between, and it must exit 0.  A block that imports a module the
#   interpreter cannot import is skipped, saying which; all of them are
#   when PARCLIP_EXAMPLES_PYTHON is not set (the module was not built).
# The commands of one file run in order in one bash, in an empty directory of
# their own, with PROGRAM_DIR and then SOURCE_DIR/examples (for
# filter-tree.sh) first on PATH and no standard input; what a command writes
# to standard error counts as output, as a terminal shows it.
# A block that calls GNU parallel is skipped when parallel is not installed.
set -uo pipefail
program_dir=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
shift 2
emulator=("$@")
export LC_ALL=C
have_parallel=false
command -v parallel >/dev/null && have_parallel=true

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ((${#emulator[@]})); then
  mkdir "$work/emulated"
  for program in parclip_stdin parclip_old; do
    printf '#!/bin/sh\nexec %s %q "$@"\n' "$(printf '%q ' "${emulator[@]}")" \
      "$program_dir/$program" >"$work/emulated/$program"
    chmod +x "$work/emulated/$program"
  done
  program_dir=$work/emulated
fi
export PATH="$program_dir:$source_dir/examples:$PATH"
failures=0
fail() {
  printf 'FAILED: %s\n' "$*"
  failures=$((failures + 1))
}

# Writes the examples of a markdown file as records, one a line, fields
# separated by a tab: "B line" opens a block, "C line command" is a command,
# "O text" a line of output, "T line input output" a row of the table.
markdown_examples() {
  awk '
    function code_span(cell) { return match(cell, /`[^`]*`/) ? substr(cell, RSTART + 1, RLENGTH - 2) : "\001" }
    /^```/ {
      if (!fence) { fence = 1; sh = ($0 ~ /^```sh[[:space:]]*$/); if (sh) printf "B\t%d\n", NR; next }
      fence = 0; sh = 0; next
    }
    fence && sh && /^\$ / { printf "C\t%d\t%s\n", NR, substr($0, 3); commands = 1; next }
    fence && sh && commands { printf "O\t%s\n", $0; next }
    fence && !sh && /^\$ / { printf "X\t%d\ta command in a block that is not sh, which is not run\n", NR; next }
    fence { next }
    /^\| input \| output \|$/ { table = 1; next }
    table && /^\|---/ { next }
    table && /^\| / {
      row = substr($0, 3, length($0) - 4)
      split(row, cells, / \| /)
      input = code_span(cells[1]); output = code_span(cells[2])
      if (output == "\001" && cells[2] ~ /^nothing/) output = ""
      if (input == "\001" || output == "\001") { printf "X\t%d\tcannot read this row of the table\n", NR; next }
      printf "T\t%d\t%s\t%s\n", NR, input, output; next
    }
    { table = 0; commands = 0 }
  ' "$1"
}

# The same records for a manual page.  The roff escapes that a display may
# hold are undone; any other is reported, rather than run as something else.
man_examples() {
  awk '
    function unescape(s,   out, i, c, n) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c != "\\") { out = out c; continue }
        n = substr(s, i + 1, 1)
        if (n == "e") { out = out "\\"; i++ }
        else if (n == "-") { out = out "-"; i++ }
        else if (n == "&") { i++ }
        else if (substr(s, i + 1, 3) == "(aq") { out = out "\047"; i += 3 }
        else if (substr(s, i + 1, 3) == "(dq") { out = out "\""; i += 3 }
        else { bad = 1; return s }
      }
      return out
    }
    /^\.EX/ { display = 1; commands = 0; printf "B\t%d\n", NR; next }
    /^\.EE/ { display = 0; next }
    !display { next }
    /^\./ { printf "X\t%d\ta request inside a display\n", NR; next }
    {
      bad = 0; line = unescape($0)
      if (bad) { printf "X\t%d\tan escape this test does not know\n", NR; next }
      if (line ~ /^\$ /) { printf "C\t%d\t%s\n", NR, substr(line, 3); commands = 1 }
      else if (commands) printf "O\t%s\n", line
    }
  ' "$1"
}

# Runs the commands of one file's records in one bash and holds each
# command's output against the lines shown under it.
run_examples() {
  local file=$1 records=$2 examples_needed=${3:-true}
  local name=${file#"$source_dir"/}
  local dir=$work/${name//\//_}.run
  mkdir -p "$dir"
  local script=$dir.sh
  local -a where=() shown=()
  local n=-1 block_uses_parallel=false kind line text
  local -a block=()
  : >"$script"
  # A block is written to the script only once it is known whether it calls
  # parallel.
  flush_block() {
    if [[ ${#block[@]} -gt 0 ]]; then
      if $block_uses_parallel && ! $have_parallel; then
        printf 'skipped (GNU parallel is not installed): the block of %s at line %s\n' \
          "${file#"$source_dir"/}" "${block[0]}"
      else
        local i
        for ((i = 1; i < ${#block[@]}; i += 3)); do
          n=$((n + 1))
          where[n]=${block[i]}
          shown[n]=${block[i + 2]}
          printf "printf '\\\\n@@example %d\\\\n'\n%s\n" "$n" "${block[i + 1]}" >>"$script"
        done
      fi
    fi
    block=()
    block_uses_parallel=false
  }
  while IFS=$'\t' read -r kind line text; do
    case $kind in
      B) flush_block; block=("$line") ;;
      C)
        block+=("$line" "$text" "")
        [[ $text =~ (^|[|;&[:space:]])parallel[[:space:]] ]] && block_uses_parallel=true
        ;;
      O) block[${#block[@]} - 1]+="$line${text:+$'\t'$text}"$'\n' ;;
    esac
  done < <(grep -E $'^(B|C|O)\t' "$records")
  flush_block
  if ((n < 0)); then
    if $examples_needed; then
      fail "${file#"$source_dir"/}: no example found (has the format of its examples changed?)"
    else
      printf '%s: no commands to run\n' "${file#"$source_dir"/}"
    fi
    return
  fi
  local got
  got=$(cd "$dir" && bash "$script" </dev/null 2>&1; printf x)
  got=${got%x}
  local i part rest=$got
  for ((i = 0; i <= n; i++)); do
    rest=${rest#*$'\n'"@@example $i"$'\n'}
    part=${rest%%$'\n'"@@example $((i + 1))"$'\n'*}
    if [[ $part != "${shown[i]}" ]]; then
      fail "${file#"$source_dir"/}:${where[i]}: the example's output is not what it shows"
      printf '  shown:\n%s  printed:\n%s\n' "$(sed 's/^/    /' <<<"${shown[i]%$'\n'}")"$'\n' \
        "$(sed 's/^/    /' <<<"${part%$'\n'}")"
    fi
  done
  printf '%s: %d commands run\n' "${file#"$source_dir"/}" $((n + 1))
}

# The rows of the README's table of inputs and outputs, through both programs.
run_table() {
  local file=$1 records=$2 kind line input output got rows=0
  while IFS=$'\t' read -r kind line input output; do
    rows=$((rows + 1))
    got=$(printf '%s' "$input" | parclip_stdin; printf x)
    [[ ${got%x} == "$output" ]] || fail "${file#"$source_dir"/}:$line: parclip_stdin on '$input' wrote '${got%x}', not '$output'"
    got=$(parclip_old "$input"; printf x)
    [[ ${got%x} == "$output" ]] || fail "${file#"$source_dir"/}:$line: parclip_old '$input' wrote '${got%x}', not '$output'"
  done < <(grep -E $'^T\t' "$records")
  ((rows > 0)) || fail "${file#"$source_dir"/}: the table of inputs and outputs was not found"
  printf '%s: %d rows of the table run\n' "${file#"$source_dir"/}" "$rows"
}

# The Python blocks of a markdown file as records: "P line" opens a script,
# "L text" is a line of it, "E" opens the output shown under it and "F text"
# is a line of that.
python_examples() {
  awk '
    /^```/ {
      if (!fence) {
        fence = 1; kind = ""
        if ($0 ~ /^```python[[:space:]]*$/) { kind = "python"; printf "P\t%d\n", NR }
        else if ($0 ~ /^```text[[:space:]]*$/ && after_python) { kind = "output"; printf "E\n" }
        after_python = 0
        next
      }
      fence = 0; after_python = (kind == "python"); next
    }
    fence && kind == "python" { printf "L\t%s\n", $0; next }
    fence && kind == "output" { printf "F\t%s\n", $0; next }
    fence { next }
    /^[[:space:]]*$/ { next }
    { after_python = 0 }
  ' "$1"
}

run_python_examples() {
  local file=$1 name=${1#"$source_dir"/} kind text n=0 i
  local -a starts=() scripts=() shown=() has_output=()
  while IFS=$'\t' read -r kind text; do
    case $kind in
      P) n=$((n + 1)); starts[n]=$text; scripts[n]=""; shown[n]=""; has_output[n]=false ;;
      L) scripts[n]+="$text"$'\n' ;;
      E) has_output[n]=true ;;
      F) shown[n]+="$text"$'\n' ;;
    esac
  done < <(python_examples "$file")
  ((n > 0)) || { fail "$name: no Python example found"; return; }
  if [[ -z ${PARCLIP_EXAMPLES_PYTHON:-} ]]; then
    printf 'skipped (the Python module was not built): the %d Python blocks of %s\n' "$n" "$name"
    return
  fi
  local python=$PARCLIP_EXAMPLES_PYTHON run=0 module missing dir script printed status
  for ((i = 1; i <= n; i++)); do
    missing=""
    for module in $(sed -n -E 's/^[[:space:]]*(import|from)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*/\2/p' <<<"${scripts[i]}" | sort -u); do
      PYTHONPATH=${PARCLIP_EXAMPLES_PYTHONPATH:-} "$python" -c "import $module" 2>/dev/null || missing+=" $module"
    done
    if [[ -n $missing ]]; then
      printf 'skipped (%s cannot import%s): the Python block of %s at line %s\n' "$python" "$missing" \
        "$name" "${starts[i]}"
      continue
    fi
    dir=$work/$(basename "$file").python$i
    mkdir -p "$dir"
    script=$dir.py
    printf '%s' "${scripts[i]}" >"$script"
    printed=$(cd "$dir" && PYTHONPATH=${PARCLIP_EXAMPLES_PYTHONPATH:-} timeout 300 "$python" "$script" \
      </dev/null 2>"$dir.stderr"; printf 'x%d' $?)
    status=${printed##*x}
    printed=${printed%x*}
    run=$((run + 1))
    if ((status != 0)); then
      fail "$name:${starts[i]}: the Python example exited with status $status: $(cat "$dir.stderr")"
    elif ${has_output[i]} && [[ $printed != "${shown[i]}" ]]; then
      fail "$name:${starts[i]}: the Python example's output is not what it shows"
      printf '  shown:\n%s  printed:\n%s\n' "$(sed 's/^/    /' <<<"${shown[i]%$'\n'}")"$'\n' \
        "$(sed 's/^/    /' <<<"${printed%$'\n'}")"
    fi
  done
  printf '%s: %d Python examples run\n' "$name" "$run"
}

report_unreadable() {
  local file=$1 records=$2 kind line why
  while IFS=$'\t' read -r kind line why; do
    fail "${file#"$source_dir"/}:$line: $why"
  done < <(grep -E $'^X\t' "$records")
}

readme=$source_dir/README.md
markdown_examples "$readme" >"$work/readme.records"
report_unreadable "$readme" "$work/readme.records"
run_examples "$readme" "$work/readme.records"
run_table "$readme" "$work/readme.records"
for doc in examples/README.md HACKING.md RELEASING.md bench/README.md; do
  records=$work/${doc//\//_}.records
  if [[ ! -f $source_dir/$doc ]]; then
    fail "$doc: not found"
    continue
  fi
  markdown_examples "$source_dir/$doc" >"$records"
  report_unreadable "$source_dir/$doc" "$records"
  run_examples "$source_dir/$doc" "$records" false
done
for markdown in "$readme" "$source_dir"/examples/python/README.md; do
  run_python_examples "$markdown"
done
for page in "$source_dir"/man/parclip_stdin.1 "$source_dir"/man/parclip_old.1; do
  records=$work/$(basename "$page").records
  man_examples "$page" >"$records"
  report_unreadable "$page" "$records"
  run_examples "$page" "$records"
done

((failures == 0)) || { printf '%d examples failed\n' "$failures"; exit 1; }

# SPDX-License-Identifier: MIT
# Sourced by the tests that filter whole trees (bash): a small tree of every
# kind of name and entry that has broken such recipes, and the check that a
# tree was filtered as each file alone would be.  parclip_stdin must be on
# PATH.

# The file that fails: its output is longer than the limit that
# run_with_file_limit sets, so that writing it fails as on a full disk.
nasty_failing=sub/too-large.txt

# Makes the tree in DIR, which must not exist.
make_nasty_tree() {
  local dir=$1 name i
  mkdir -p "$dir/sub/deeper" "$dir/empty folder" "$dir/looks.txt" "$dir"/$'odd\n$(folder) `x`'
  local -a names=(
    'plain.txt' 'with space.txt' $'new\nline.txt' $'tab\there.txt' '-leading-dash.txt'
    "quote'single.txt" 'quote"double.txt' 'dollar$HOME.txt' 'back`tick`.txt'
    'glob*?[x].txt' 'back\slash.txt' $'not-utf8-\xff\xfe.txt' '{}.txt' ':::' 'a {} ::: b'
    '.hidden' '..two dots' 'sub/deeper/nested.txt' $'odd\n$(folder) `x`/-inner file'
  )
  i=0
  for name in "${names[@]}"; do
    i=$((i + 1))
    printf 'File %d (gone), kept, (kept), and f(x) and g( y ).\nLine 2 ,\n\t(kept too)\n' "$i" \
      >"$dir/$name"
  done
  : >"$dir/empty.txt"
  : >"$dir/sub/empty too"
  printf 'no final line feed (x),(y)' >"$dir/sub/deeper/-n"
  ln -s plain.txt "$dir/link to file"
  ln -s ../empty.txt "$dir/sub/link to empty"
  ln -s sub "$dir/link to folder"
  ln -s nowhere "$dir/dangling link"
  ln -s 'link loop' "$dir/link loop"
  mkfifo "$dir/sub/a fifo"
  # About 200 KiB of output.
  for ((i = 0; i < 4000; i++)); do
    printf 'line %d of a long file (dropped), (kept) and more text after it\n' "$i"
  done >"$dir/$nasty_failing"
}

# Runs "$@" with files limited to 64 KiB and SIGXFSZ ignored, so that a
# write beyond fails with EFBIG ("File too large") as on a full disk.
run_with_file_limit() {
  (
    trap '' XFSZ
    ulimit -f 64
    "$@"
  )
}

nasty_problems=0
nasty_problem() {
  printf 'FAILED: %s\n' "$*"
  nasty_problems=$((nasty_problems + 1))
}

# Checks DEST against SOURCE: every folder made; every regular file, and
# every link to one, filtered as parclip_stdin alone filters it (an empty one
# empty), but FAILING, which must have no output; nothing else in DEST, no
# temporary file or folder left.  Returns 1 after naming each problem.
check_filtered_tree() {
  local source=$1 dest=$2 failing=$3 what=$4 rel expected=0 found=0 before=$nasty_problems
  while IFS= read -r -d '' rel; do
    [[ -d $dest/$rel && ! -L $dest/$rel ]] || nasty_problem "$what: no folder $rel"
  done < <(cd "$source" && find . -type d -print0)
  while IFS= read -r -d '' rel; do
    rel=${rel#./}
    if [[ ! -f $source/$rel || $rel == "$failing" ]]; then
      [[ ! -e $dest/$rel && ! -L $dest/$rel ]] || nasty_problem "$what: $rel should have no output"
      continue
    fi
    expected=$((expected + 1))
    if [[ ! -f $dest/$rel || -L $dest/$rel ]]; then
      nasty_problem "$what: no output for $rel"
    elif [[ -s $source/$rel ]]; then
      cmp -s <(parclip_stdin <"$source/$rel") "$dest/$rel" ||
        nasty_problem "$what: $rel is not what parclip_stdin makes of it"
    else
      [[ ! -s $dest/$rel ]] || nasty_problem "$what: $rel is empty but its output is not"
    fi
  done < <(cd "$source" && find . ! -type d -print0)
  while IFS= read -r -d '' rel; do
    found=$((found + 1))
  done < <(cd "$dest" && find . ! -type d -print0)
  ((found == expected)) || nasty_problem "$what: $found files in the output, not $expected"
  local folders
  folders=$(cd "$source" && find . -type d -printf x | wc -c)
  found=$(cd "$dest" && find . -type d -printf x | wc -c)
  ((found == folders)) || nasty_problem "$what: $found folders in the output, not $folders"
  ((nasty_problems == before))
}

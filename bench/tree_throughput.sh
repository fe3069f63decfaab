#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times examples/filter-tree.sh on a tree of many small files against the
# same script with cat in place of parclip_stdin (a folder first on PATH in
# which parclip_stdin is cat), and the xargs command of examples/README.md
# beside them, in rounds that alternate which goes first.  Prints a markdown
# table of files a second (the best round of each) and whether the script
# with parclip_stdin keeps within 10% of it with cat.  Installs nothing.
#
# Usage: bash bench/tree_throughput.sh [BUILD_DIR] [FILES] [JOBS] [ROUNDS]
#   BUILD_DIR  where parclip_stdin was built (build)
#   FILES      how many files the tree holds (20000)
#   JOBS       files at a time (8); each run is pinned to that many CPUs
#              with taskset where it is installed
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -- "${1:-build}")
files=${2:-20000}
jobs=${3:-8}
rounds=${4:-5}
[ -x "$build/parclip_stdin" ] || { echo "no $build/parclip_stdin: build it first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/parclip-tree-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/with-parclip" "$work/with-cat"
ln -s "$build/parclip_stdin" "$work/with-parclip/parclip_stdin"
ln -s "$(command -v cat)" "$work/with-cat/parclip_stdin"

# Files of 200 bytes to 4 KiB of text with parentheses, as notes and
# sources are, in folders of 1 to 64 files (32 on average).
make_tree() {
  local dir=$1 i size folder=0 left=0
  local line='Call f(x), (kept) and g( y ) then h,  (z) more words here (dropped).'
  local text=
  while ((${#text} < 4096)); do text+="$line"$'\n'; done
  for ((i = 0; i < files; i++)); do
    if ((left == 0)); then
      folder=$((folder + 1))
      left=$((1 + (folder * 37) % 64))
      mkdir -p "$dir/d$folder"
    fi
    left=$((left - 1))
    size=$((200 + (i * 7919) % 3900))
    printf '%s' "${text:0:size}" >"$dir/d$folder/file $i.txt"
  done
}
make_tree "$work/tree"

pin=()
command -v taskset >/dev/null && pin=(taskset -c "0-$((jobs - 1))")

filter='in=$1/$3 out=$2/$3; if [ -s "$in" ]; then parclip_stdin < "$in" > "$out.part$$" && mv -f "$out.part$$" "$out"; else : > "$out"; fi || { rm -f "$out.part$$"; echo "FAILED: $in" >&2; exit 1; }'
run_case() {
  case $1 in
    parclip) PATH="$work/with-parclip:$PATH" "${pin[@]}" sh examples/filter-tree.sh "$work/tree" "$work/out" "$jobs" ;;
    cat) PATH="$work/with-cat:$PATH" "${pin[@]}" sh examples/filter-tree.sh "$work/tree" "$work/out" "$jobs" ;;
    xargs)
      find "$work/tree" -type d -printf "$work/out/%P\\0" | xargs -0 mkdir -p --
      find "$work/tree" -xtype f -printf '%P\0' | PATH="$work/with-parclip:$PATH" \
        "${pin[@]}" xargs -0 -n 1 -P "$jobs" sh -c "$filter" sh "$work/tree" "$work/out"
      ;;
  esac
}

declare -A best=()
cases=(parclip cat xargs)
for ((round = 0; round < rounds; round++)); do
  # Rotate the order, so that no case always runs first.
  for ((k = 0; k < ${#cases[@]}; k++)); do
    c=${cases[(round + k) % ${#cases[@]}]}
    rm -rf "$work/out"
    start=$(date +%s%N)
    run_case "$c"
    ns=$(($(date +%s%N) - start))
    [ -z "${best[$c]:-}" ] || ((ns < best[$c])) && best[$c]=$ns
  done
done
n=$(find "$work/out" -type f | wc -l)
((n == files)) || { echo "the last run made $n outputs, not $files" >&2; exit 1; }

rate() { awk -v n="$files" -v ns="$1" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'; }
ratio=$(awk -v a="${best[cat]}" -v b="${best[parclip]}" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.90 ? "met" : "MISSED") }')
printf 'CPU: %s; %s processors; Linux %s; %s files of 200 B to 4 KiB in folders of 1 to 64, %s jobs%s; best of %s rounds\n\n' \
  "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')" "$(nproc)" "$(uname -r)" "$files" "$jobs" \
  "${pin:+ pinned to CPUs 0-$((jobs - 1))}" "$rounds"
printf '| command | files/s | against cat | goal |\n|---|---|---|---|\n'
printf '| `filter-tree.sh` with `parclip_stdin` | %s | %sx | >= 0.90x, %s |\n' "$(rate "${best[parclip]}")" "$ratio" "$verdict"
printf '| `filter-tree.sh` with `cat` in its place | %s | 1.00x | |\n' "$(rate "${best[cat]}")"
printf "| the \`xargs -n 1\` command of examples/README.md with \`parclip_stdin\` | %s | %sx | |\n" "$(rate "${best[xargs]}")" \
  "$(awk -v a="${best[cat]}" -v b="${best[xargs]}" 'BEGIN { printf "%.2f", a / b }')"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the programs against their speed and memory goals and prints the
# figures as a markdown table on standard output (progress goes to standard
# error), so that `bash bench/run.sh > figures.md` gives a table to paste.
#
# Each figure comes from commands timed in the same session by
# parclip_run_timed, in rounds that rotate which command goes first; a
# figure is the median of the rounds' medians.  Beside parclip_stdin's ratio
# to cat on each text stands its fraction of the ceiling: the time of
# parclip_ceiling_pass, which takes the input exactly as parclip_stdin does
# and only loads each byte, over parclip_stdin's.  The goals depend on the
# class of the CPU, read from the kernel the filter chooses on it; on a CPU
# of no class the figures are reported with no goal.  A missed goal is
# reported as MISSED; the status is non-zero only when something could not
# be built or run.  bench/notes/bench-method.md says why it measures so.
#
# Each kernel this CPU runs is also timed end to end, in the same rounds as
# parclip_stdin: parclip_kernel_pass KERNEL is parclip_stdin with that kernel
# in place of the one it chooses, so the AVX2 kernel's rows are measured on
# a CPU with AVX-512 too.  A kernel's rows are judged by the goals of the
# class of CPU it is chosen on.
#
# Usage: bash bench/run.sh [TEXT...]
# Each TEXT, a file of your own, adds a row that times parclip_stdin against
# cat and the ceiling on it as on the generated texts at rest, with no goal:
# a check of how the generated texts compare with real ones.
#
# Settings, all optional:
#   PARCLIP_BENCH_DIR   where the generated texts go, on a disk, not tmpfs
#                       (default $TMPDIR/parclip-bench)
#   PARCLIP_BENCH_SIZE  size of each text, with K, M or G (default 320M: about 1 GB in all)
#   PARCLIP_BENCH_TMPFS a directory on tmpfs for the rows that write to a file
#                       (default /dev/shm, or else $XDG_RUNTIME_DIR, whichever is tmpfs)
#   PARCLIP_BENCH_KEEP  1 keeps the texts afterwards
#   PARCLIP_BENCH_BUILD the build tree, configured for Release with the benchmarks
#                       (default build/bench)
#   PARCLIP_BENCH_CPU   the CPU that single processes are timed on (default the last)
#   PARCLIP_BENCH_KERNELS the kernels timed end to end, by name, among those
#                       `parclip_kernel_name --all` prints (default all of them
#                       but the reference, which is the definition and no
#                       program's path; empty: none)
#   PARCLIP_BENCH_TIMER own, the only timer left (hyperfine is no longer used)
# CMAKE_BUILD_PARALLEL_LEVEL, as CMake reads it, limits the build's jobs.
set -euo pipefail
progress() { printf '%s\n' "$*" >&2; }
fail() {
  printf 'bench/run.sh: %s\n' "$*" >&2
  exit 1
}

own_texts=()
for text in "$@"; do
  [[ -f $text && -r $text ]] || fail "not a readable file: $text"
  own_texts+=("$(realpath -- "$text")")
done
cd "$(dirname "$0")/.."

build=${PARCLIP_BENCH_BUILD:-build/bench}
data=${PARCLIP_BENCH_DIR:-${TMPDIR:-/tmp}/parclip-bench}
size=${PARCLIP_BENCH_SIZE:-320M}
[[ ${PARCLIP_BENCH_TIMER:-own} == own ]] ||
  fail "PARCLIP_BENCH_TIMER: the script times with parclip_run_timed only, so own is its one value"

is_on_tmpfs() { [[ -d $1 && -w $1 && $(stat -f -c %T "$1") == tmpfs ]]; }
tmpfs_dir=${PARCLIP_BENCH_TMPFS:-}
if [[ -n $tmpfs_dir ]]; then
  is_on_tmpfs "$tmpfs_dir" || fail "PARCLIP_BENCH_TMPFS is not a writable directory on tmpfs: $tmpfs_dir"
else
  for dir in /dev/shm "${XDG_RUNTIME_DIR:-}"; do
    if [[ -n $dir ]] && is_on_tmpfs "$dir"; then
      tmpfs_dir=$dir
      break
    fi
  done
  [[ -n $tmpfs_dir ]] ||
    fail "neither /dev/shm nor \$XDG_RUNTIME_DIR is a writable directory on tmpfs; set PARCLIP_BENCH_TMPFS to one"
fi
tmpfs_output=$tmpfs_dir/parclip-bench-$$.out

progress "building Release in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPARCLIP_BUILD_BENCHMARKS=ON \
  -DPARCLIP_BUILD_TESTS=OFF >&2 || fail "cannot configure $build (Google Benchmark: apt-get install libbenchmark-dev)"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
tools=$PWD/$build
stdin_program=$tools/parclip_stdin old_program=$tools/parclip_old ceiling=$tools/parclip_ceiling_pass
run_timed=$tools/parclip_run_timed peak_memory=$tools/parclip_peak_memory
kernel_pass=$tools/parclip_kernel_pass

# ---- the machine, and the goals for its class

chosen_kernel=$("$tools/parclip_kernel_name") || fail "cannot tell which kernel the filter chooses"
mapfile -t supported_kernels < <("$tools/parclip_kernel_name" --all)
((${#supported_kernels[@]} > 0)) || fail "cannot tell which kernels this CPU runs"
if [[ -v PARCLIP_BENCH_KERNELS ]]; then
  read -ra timed_kernels <<<"$PARCLIP_BENCH_KERNELS"
  for kernel in "${timed_kernels[@]}"; do
    [[ " ${supported_kernels[*]} " == *" $kernel "* ]] ||
      fail "PARCLIP_BENCH_KERNELS: this CPU runs no kernel named $kernel, only ${supported_kernels[*]}"
  done
else
  timed_kernels=("${supported_kernels[@]:1}")  # the reference is first
fi
case $chosen_kernel in
  avx512) cpu_class=avx512 class_name="a CPU with AVX-512 VBMI2" ;;
  avx2) cpu_class=avx2 class_name="a CPU with AVX2 only" ;;
  *) cpu_class=none class_name="" ;;
esac
# Ratios are cat's time over parclip_stdin's, fractions of the ceiling its
# time over parclip_stdin's (the same goal just written and at rest), the
# kernel's figures in GB/s.  Start-up and memory have one goal everywhere, as
# the kernel does not move them.
declare -A goals=(
  [avx512 written prose]=0.85 [avx512 written code]=0.80 [avx512 written dense]=0.80
  [avx512 at-rest prose]=0.90 [avx512 at-rest code]=0.85 [avx512 at-rest dense]=0.85
  [avx512 ceiling prose]=0.90 [avx512 ceiling code]=0.85 [avx512 ceiling dense]=0.85
  [avx512 tmpfs]=1.05 [avx512 pipeline]=0.95
  [avx512 kernel prose]=40 [avx512 kernel code]=40 [avx512 kernel dense]=40
  [avx2 written prose]=0.60 [avx2 written code]=0.40 [avx2 written dense]=0.33
  [avx2 at-rest prose]=0.60 [avx2 at-rest code]=0.40 [avx2 at-rest dense]=0.33
  [avx2 tmpfs]=0.95 [avx2 pipeline]=0.90
)
goal_for() { printf '%s' "${goals[$cpu_class $1]:-}"; }
# The goal of the class of CPU that the kernel $1 is chosen on.
kernel_goal_for() { printf '%s' "${goals[$1 $2]:-}"; }

cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
[[ -n $cpu_model ]] || cpu_model=$(lscpu 2>/dev/null | awk -F': *' '/^Model name/ { print $2; exit }')
# The flags the kernels use, as /proc/cpuinfo names them.
if [[ $(uname -m) == aarch64 ]]; then
  wanted_flags=(asimd)
  cpu_flags=$(awk -F': *' '/^Features/ { print $2; exit }' /proc/cpuinfo)
else
  wanted_flags=(avx2 bmi2 pclmulqdq avx512f avx512bw avx512vl avx512_vbmi2 vpclmulqdq)
  cpu_flags=$(awk -F': *' '/^flags/ { print $2; exit }' /proc/cpuinfo)
fi
has_flags=() lacks_flags=()
for flag in "${wanted_flags[@]}"; do
  if [[ " $cpu_flags " == *" $flag "* ]]; then has_flags+=("$flag"); else lacks_flags+=("$flag"); fi
done

# ---- the texts

mkdir -p "$data"
# parclip_stdin maps a file at rest on a disk's file system; tmpfs holds every
# file in small pieces, as one just written (bench/notes/reading-input.md).
[[ $(stat -f -c %T "$data") != tmpfs ]] || {
  rmdir "$data" 2>/dev/null || true
  fail "PARCLIP_BENCH_DIR is on tmpfs, where no file is at rest: $data; name a folder on a disk"
}
case $(stat -f -c %T "$data") in
  ext2/ext3 | xfs | btrfs | f2fs) ;;
  *) progress "warning: $data is on $(stat -f -c %T "$data"): parclip_stdin reads its texts rather than maps them, at rest too" ;;
esac
case $size in
  *K) bytes=${size%K} scale=$((1 << 10)) ;;
  *M) bytes=${size%M} scale=$((1 << 20)) ;;
  *G) bytes=${size%G} scale=$((1 << 30)) ;;
  *) bytes=$size scale=1 ;;
esac
[[ $bytes =~ ^[0-9]+$ && $bytes -gt 0 ]] || fail "PARCLIP_BENCH_SIZE is not a size: $size"
bytes=$((bytes * scale))
need_kib=$((bytes * 3 / 1024))
free_kib=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
progress "the three texts of $bytes bytes go to $data (about $((need_kib / 1024)) MiB of disk)"
((free_kib > need_kib)) || fail "only $((free_kib / 1024)) MiB free in $data"
tmpfs_free_kib=$(df -Pk "$tmpfs_dir" | awk 'NR == 2 { print $4 }')
((tmpfs_free_kib > bytes / 1024)) || fail "only $((tmpfs_free_kib / 1024)) MiB free in $tmpfs_dir"
trap 'rm -f "$tmpfs_output"; [[ ${PARCLIP_BENCH_KEEP:-0} == 1 ]] || rm -f "$data"/{prose,code,dense}.txt;
  rmdir "$data" 2>/dev/null || true' EXIT

# How the page cache holds a file decides what mapping it costs
# parclip_stdin, so each text is timed in two states.  Just written, it is
# held in the pieces it was written in, here 128 KiB as cp and cat write,
# which a window maps a page at a time; synced first, so that writeback does
# not compete with the timing.
write_in_pieces() {
  "$tools/parclip_make_corpus" "$1" "$size" | dd of="$2" bs=128K iflag=fullblock status=none
  sync "$2"
}
# At rest, dropped from the cache (dd's posix_fadvise DONTNEED, which leaves
# pages that are dirty or mapped) and read back once, as a file that has sat
# on disk is when it is used: held in pieces of up to 2 MiB, which a window
# maps at one stroke.
evict_and_read_back() {
  sync "$1"
  dd if="$1" iflag=nocache count=0 status=none
  if command -v fincore >/dev/null; then
    local cached
    cached=$(fincore --bytes --noheadings --output RES "$1" 2>/dev/null) || cached=0
    ((cached == 0)) || progress "warning: $cached bytes of $1 stayed in the cache (mapped by a process?)"
  fi
  cat "$1" >/dev/null
}
# parclip_stdin reads rather than maps a file changed in the last two
# seconds, which a file on a disk is not once it is at rest; so every text
# is left that long after its last change before it is timed, in both
# states, for every run of a row to take the same path.
wait_until_unchanged_for_3s() {
  local changed now
  changed=$(stat -c %Z "$1") now=$(date +%s)
  ((now - changed >= 3)) || sleep $((3 - (now - changed)))
}
# FileHugePages: the whole system's page cache in pieces of 2 MiB.
file_huge_pages_kib() { awk '/^FileHugePages:/ { print $2 }' /proc/meminfo; }

# ---- timing

quoted() { printf '%q ' "$@"; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
gb_per_s() { awk -v b="$2" -v s="$1" 'BEGIN { printf "%.2f GB/s", b / s / 1e9 }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.3f ms", s * 1e3 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }

# Single processes run on one CPU, the same for every command of a row: left
# to the scheduler, the VM moving one between CPUs part way made the figures
# jump between runs of the script.  A row of pipelines empties `pin`.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${PARCLIP_BENCH_CPU:-$(($(nproc) - 1))}")
[[ -z ${PARCLIP_BENCH_CPU:-} ]] || "${pin[@]}" true || fail "PARCLIP_BENCH_CPU: cannot run on CPU $PARCLIP_BENCH_CPU"

# time_commands INPUT OUTPUT ROUNDS RUNS WARMUP COMMAND... [-- COMMAND...]
# sets `seconds` to each command's figure, in the order given.
time_commands() {
  local input=$1 output=$2 flags=(--rounds "$3" --warmup "$5") runs=$4 figures
  shift 5
  [[ $output == /dev/null ]] || flags=(--output "$output" "${flags[@]}")
  figures=$("${pin[@]}" "$run_timed" "${flags[@]}" "$runs" "$input" "$@") || fail "could not time $*"
  mapfile -t seconds < <(awk '{ print $1 / 1e9 }' <<<"$figures")
}

# The peak memory of one run: the program's own high-water mark where it can
# be traced, or else ru_maxrss, which counts the timing process's pages too
# (the /bin/true baseline shows that floor).
memory_measure="peak resident memory (VmHWM)"
"$peak_memory" /dev/null /bin/true >/dev/null 2>&1 || {
  progress "cannot trace a program here: peak memory as max RSS, with the timer's own pages"
  memory_measure="peak resident memory (max RSS, with the timer's pages)"
  peak_memory=""
}
peak_kib_of() {
  if [[ -n $peak_memory ]]; then
    "$peak_memory" "$@" || fail "could not run ${*:2}"
  else
    local figures
    figures=$("$run_timed" 1 "$@") || fail "could not run ${*:2}"
    echo "${figures#* }"
  fi
}
peak_kib=0
note_peak_of() {
  local kib
  kib=$(peak_kib_of "$@")
  ((kib <= peak_kib)) || peak_kib=$kib
}

# ---- the rows

table=()
declare -A huge_pages_kib=()
judge() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { print ((op == ">=") ? v >= g : v <= g) ? "met" : "MISSED" }'; }
# add_row FIGURE PARCLIP BASELINE RATIO CEILING FRACTION [VALUE OP GOAL UNIT]...
# adds a row to the table, with a goal and a verdict for each group of four
# whose GOAL is not empty.
add_row() {
  local cells="| $1 | $2 | $3 | $4 | $5 | $6 |" goal="" result=""
  shift 6
  for ((; $# >= 4; )); do
    if [[ -n $3 ]]; then
      goal+="${goal:+; }$2 $3$4" result+="${result:+; }$(judge "$1" "$2" "$3")"
    fi
    shift 4
  done
  table+=("$cells ${goal:--} | ${result:--} |")
}

# text_row STATE TEXT: parclip_stdin, cat and the ceiling on TEXT, a
# generated text just written (STATE written) or at rest (at-rest), or a
# text of the user's, at rest (own).
text_row() {
  local state=$1 file=$2 name=$2 before
  if [[ $state == own ]]; then name=$(basename "$file"); else file=$data/$2.txt; fi
  [[ $state != own || $(stat -f -c %T "$file") != tmpfs ]] ||
    progress "warning: $file is on tmpfs, so its row is not of a file at rest"
  progress "$state: timing parclip_stdin, cat and the ceiling on $file"
  before=$(file_huge_pages_kib)
  if [[ $state == written ]]; then write_in_pieces "$2" "$file"; else evict_and_read_back "$file"; fi
  huge_pages_kib[$name $state]=$(($(file_huge_pages_kib) - before))
  wait_until_unchanged_for_3s "$file"
  local chosen_path text_bytes kernel passes=()
  chosen_path=$("$ceiling" <"$file" | awk '{ print $3 }') || fail "could not run $ceiling"
  text_bytes=$(stat -L -c %s "$file")
  for kernel in "${timed_kernels[@]}"; do passes+=(-- "$kernel_pass" "$kernel"); done
  # Five rounds, for a steadier median where other work shares the machine.
  time_commands "$file" /dev/null 5 3 1 "$stdin_program" -- cat -- "$ceiling" -- "$ceiling" --read \
    "${passes[@]}"
  [[ $state == own ]] || note_peak_of "$file" "$stdin_program"
  local to_cat of_ceiling label ceiling_cell
  to_cat=$(ratio "${seconds[1]}" "${seconds[0]}")
  of_ceiling=$(ratio "${seconds[2]}" "${seconds[0]}")
  label="\`parclip_stdin < $name > /dev/null\` vs \`cat < $name > /dev/null\`"
  case $state in
    written) label+=", just written" ;;
    at-rest) label+=", at rest" ;;
    own) label+=" ($text_bytes bytes, at rest)" ;;
  esac
  ceiling_cell="$(gb_per_s "${seconds[2]}" "$text_bytes") ${chosen_path%,}"
  [[ $chosen_path == read* ]] || ceiling_cell+="; read() $(gb_per_s "${seconds[3]}" "$text_bytes")"
  local cat_goal="" ceiling_goal=""
  [[ $state == own ]] || cat_goal=$(goal_for "$state $name") ceiling_goal=$(goal_for "ceiling $name")
  add_row "$label" "$(gb_per_s "${seconds[0]}" "$text_bytes")" "$(gb_per_s "${seconds[1]}" "$text_bytes")" \
    "${to_cat}x" "$ceiling_cell" "$of_ceiling" \
    "$to_cat" ">=" "$cat_goal" x "$of_ceiling" ">=" "$ceiling_goal" " of the ceiling"
  local i=4
  for kernel in "${timed_kernels[@]}"; do
    to_cat=$(ratio "${seconds[1]}" "${seconds[i]}")
    of_ceiling=$(ratio "${seconds[2]}" "${seconds[i]}")
    cat_goal="" ceiling_goal=""
    [[ $state == own ]] ||
      cat_goal=$(kernel_goal_for "$kernel" "$state $name") ceiling_goal=$(kernel_goal_for "$kernel" "ceiling $name")
    add_row "${label/\`parclip_stdin </\`parclip_kernel_pass $kernel <}" \
      "$(gb_per_s "${seconds[i]}" "$text_bytes")" "$(gb_per_s "${seconds[1]}" "$text_bytes")" "${to_cat}x" \
      "$(gb_per_s "${seconds[2]}" "$text_bytes")" "$of_ceiling" \
      "$to_cat" ">=" "$cat_goal" x "$of_ceiling" ">=" "$ceiling_goal" " of the ceiling"
    ((++i))
  done
}

# against_cat_row FIGURE GOAL: a row of the last timing's parclip_stdin
# (first) against cat (second) on a text of $bytes, with the goal GOAL.
against_cat_row() {
  local to_cat
  to_cat=$(ratio "${seconds[1]}" "${seconds[0]}")
  add_row "$1" "$(gb_per_s "${seconds[0]}" "$bytes")" "$(gb_per_s "${seconds[1]}" "$bytes")" "${to_cat}x" - - \
    "$to_cat" ">=" "$(goal_for "$2")" x
}

# Writing a new file on tmpfs costs several times what reading the text
# does, and parclip_stdin pays it only for the bytes it keeps.
tmpfs_row() {
  progress "timing parclip_stdin and cat on $1 at rest, their output to a new file on tmpfs"
  time_commands "$data/$1.txt" "$tmpfs_output" 5 3 1 "$stdin_program" -- cat
  rm -f "$tmpfs_output"
  against_cat_row "\`parclip_stdin < $1 > file\` vs \`cat < $1 > file\`, $1 at rest, the file new on tmpfs" tmpfs
}

# One run of each per round, many rounds: how fast pipes are drifts within
# seconds on a shared machine.  The processes of a pipeline run side by side,
# on every CPU.
pipeline_row() {
  progress "timing the pipelines on $1"
  local file=$data/$1.txt pin=()
  time_commands /dev/null /dev/null 31 1 0 \
    bash -c "cat $(quoted "$file")| $(quoted "$stdin_program")| cat > /dev/null" -- \
    bash -c "cat $(quoted "$file")| cat | cat > /dev/null"
  against_cat_row "\`cat $1 \\| parclip_stdin \\| cat > /dev/null\` vs \`cat $1 \\| cat \\| cat > /dev/null\`" pipeline
}

start_up_row() {
  progress "timing start-up: parclip_old and /bin/true, 500 runs each"
  time_commands /dev/null /dev/null 5 100 20 "$old_program" 'f(x), (y)' -- /bin/true
  local slower
  slower=$(ratio "${seconds[0]}" "${seconds[1]}")
  add_row "start-up: \`parclip_old 'f(x), (y)'\` vs \`/bin/true\`" "$(ms "${seconds[0]}")" \
    "$(ms "${seconds[1]}")" "${slower}x" - - "$slower" "<=" 1.15 x
}

# The peak over every run of parclip_stdin in the rows before, and
# parclip_old on the longest single argument Linux passes (128 KiB with its
# final zero).
memory_row() {
  note_peak_of /dev/null "$old_program" "$(head -c 131071 "$data/prose.txt")"
  local peak_mib
  peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.2f", k / 1024 }')
  add_row "$memory_measure of \`parclip_stdin\` on each text, just written and at rest, and \`parclip_old\` on a 128 KiB argument, vs \`/bin/true\`" \
    "$peak_mib MiB" "$(mib "$(peak_kib_of /dev/null /bin/true)")" - - - "$peak_mib" "<=" 4 " MiB"
}

# The chosen kernel alone, in cache where kernel_bench has that group
# (in_cache/), or else from 32 MiB in memory into 32 MiB (filter/).  A kernel
# whose output is wrong fails the run, after the table shows which.
kernel_status=0 kernel_figures=""
kernel_row() {
  progress "timing the kernels"
  local csv
  csv=$("$tools/kernel_bench" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null) ||
    kernel_status="failed (status $?)"
  # CSV rows: "GROUP/KERNEL/TEXT[/manual_time]",iterations,real_time,cpu_time,
  # time_unit,bytes_per_second,... with an empty bytes_per_second where the
  # benchmark stopped on an error.  Kept as "GROUP KERNEL TEXT GB/s".
  kernel_figures=$(awk -F, '
    $1 ~ /^"[a-z_]+\/[a-z0-9_]+\/[a-z]+/ {
      name = $1; gsub(/"/, "", name); split(name, part, "/")
      print part[1], part[2], part[3], ($6 == "") ? "wrong" : sprintf("%.2f", $6 / 1e9)
    }
    $1 == "\"copy/memcpy\"" { print "copy", "memcpy", "-", sprintf("%.2f", $6 / 1e9) }' <<<"$csv")
  local group=in_cache kind figure figures=() goal_cells=() all_met=met
  [[ -n $(kernel_figure in_cache "$chosen_kernel" prose) ]] || group=filter
  for kind in prose code dense; do
    figure=$(kernel_figure "$group" "$chosen_kernel" "$kind")
    figures+=("${figure:-?}") goal_cells+=("$(goal_for "kernel $kind")")
    [[ -z ${goal_cells[-1]} ]] || [[ $figure =~ ^[0-9.]+$ && $(judge "$figure" ">=" "${goal_cells[-1]}") == met ]] ||
      all_met=MISSED
  done
  local goal="-" result="-"
  [[ -z ${goal_cells[0]} ]] || {
    goal=">= ${goal_cells[0]} / ${goal_cells[1]} / ${goal_cells[2]} GB/s" result=$all_met
  }
  table+=("| the \`$chosen_kernel\` kernel, prose / code / dense (\`kernel_bench\` $group/, 32 MiB, 128 KiB pieces)\
 | ${figures[0]} / ${figures[1]} / ${figures[2]} GB/s | - | - | - | - | $goal | $result |")
  [[ $kernel_status != 0 || " ${figures[*]} " != *" ? "* ]] || kernel_status="no figure on some text"
}
# kernel_figure GROUP KERNEL TEXT prints the figure in GB/s, or nothing.
kernel_figure() { awk -v g="$1" -v k="$2" -v t="$3" '$1 == g && $2 == k && $3 == t { print $4 }' <<<"$kernel_figures"; }

# One row a figure, measured and shown in this order.
rows=(
  "text_row written prose" "text_row written code" "text_row written dense"
  "text_row at-rest prose" "text_row at-rest code" "text_row at-rest dense"
)
for i in "${!own_texts[@]}"; do rows+=("text_row own own_texts[$i]"); done
rows+=("tmpfs_row prose" "tmpfs_row code" "pipeline_row prose" start_up_row memory_row kernel_row)
for row in "${rows[@]}"; do
  read -ra call <<<"$row"
  # A text of the user's is named by its index, as its path may hold spaces.
  [[ ${call[1]:-} != own ]] || call[2]=${!call[2]}
  "${call[@]}"
done

# ---- the report

pinning="single processes on CPU ${pin[*]: -1}"
((${#pin[@]} != 0)) || pinning="no CPU pinning (taskset not found)"
commit=$(git rev-parse --short HEAD 2>/dev/null || echo '?')
git diff --quiet HEAD 2>/dev/null || commit+=" with changes"
lacking=""
((${#lacks_flags[@]} == 0)) || lacking="; lacks ${lacks_flags[*]}"
printf 'CPU: %s, %s cores; flags %s%s.  Linux %s.\n\n' "${cpu_model:-unknown}" "$(nproc)" \
  "${has_flags[*]:-none}" "$lacking" "$(uname -r)"
if [[ $cpu_class == none ]]; then
  printf 'Kernel chosen by the filter: %s; no goals for it, the figures are reported.\n\n' "$chosen_kernel"
else
  printf 'Kernel chosen by the filter: %s, so the goals are those of %s.\n\n' "$chosen_kernel" "$class_name"
fi
printf 'Commit %s; texts of %s bytes; timed with parclip_run_timed; %s; files written to %s.\n\n' \
  "$commit" "$bytes" "$pinning" "$tmpfs_dir"
echo "The ceiling is \`parclip_ceiling_pass\`, which takes the input as \`parclip_stdin\` does (the path named) and only loads each byte, and beside it the same with \`read()\` alone; \"of the ceiling\" is its time over \`parclip_stdin\`'s."
echo
if ((${#timed_kernels[@]} == 0)); then
  echo "No kernel timed end to end (PARCLIP_BENCH_KERNELS is empty)."
else
  echo "\`parclip_kernel_pass KERNEL\` is \`parclip_stdin\` with that kernel in place of the one it chooses, timed in the same rounds; each kernel's rows have the goals of the CPUs it is chosen on."
fi
echo
echo "| figure | parclip | baseline | ratio | ceiling | of the ceiling | goal | result |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo
grown=()
for kind in prose code dense; do
  written_kib=${huge_pages_kib[$kind written]} at_rest_kib=${huge_pages_kib[$kind at-rest]}
  grown+=("$kind $((written_kib / 1024)) MiB just written and $((at_rest_kib / 1024)) MiB at rest")
done
printf 'The page cache in pieces of 2 MiB (FileHugePages, the whole system) grew by: %s; %s; %s.\n' "${grown[@]}"
echo
echo "Filter kernels on 32 MiB of each text, in 128 KiB pieces (\`$build/kernel_bench\`, filter):"
echo
echo "| kernel | prose | code | dense |"
echo "|---|---|---|---|"
awk '
  function figure(v) { return (v == "wrong") ? "wrong output" : v " GB/s" }
  $1 == "filter" {
    if (!($2 in seen)) { seen[$2] = 1; order[++count] = $2 }
    measured[$2, $3] = figure($4)
  }
  $1 == "copy" { copy = figure($4) }
  END {
    for (i = 1; i <= count; ++i) {
      k = order[i]
      printf "| %s | %s | %s | %s |\n", k, measured[k, "prose"], measured[k, "code"], measured[k, "dense"]
    }
    if (copy != "") printf "\nmemcpy of the same pieces, the ceiling for any kernel: %s.\n", copy
  }' <<<"$kernel_figures"
[[ $kernel_status == 0 ]] || fail "kernel_bench, for the kernel $chosen_kernel: $kernel_status"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the programs against their speed and memory goals and prints the
# figures as a markdown table on standard output (progress goes to standard
# error), so that `bash bench/run.sh > figures.md` gives a table to paste.
#
# Each figure is a pair of commands run in the same session, in rounds that
# alternate which of the two goes first; a figure is the median of the
# rounds' medians.  The goals depend on the class of the CPU, read from the
# kernel the filter chooses on it: one class for the AVX-512 kernel, one for
# the AVX2 kernel; on any other the figures are reported with no goal.
# A missed goal is reported as MISSED; the status is non-zero only when
# something could not be built or run.
#
# Usage: bash bench/run.sh [TEXT...]
# Each TEXT, a file of your own, adds a row that times parclip_stdin against
# cat on it as on the generated texts at rest, with no goal to meet: a check
# of how the generated texts compare with real ones.
#
# Settings, all optional:
#   PARCLIP_BENCH_DIR   where the generated texts go (default $TMPDIR/parclip-bench)
#   PARCLIP_BENCH_SIZE  size of each text, with K, M or G (default 320M: about 1 GB in all)
#   PARCLIP_BENCH_TIMER hyperfine or own (default: hyperfine when installed)
#   PARCLIP_BENCH_TMPFS a directory on tmpfs for the rows that write to a file
#                       (default /dev/shm, or else $XDG_RUNTIME_DIR, whichever is tmpfs)
#   PARCLIP_BENCH_KEEP  1 keeps the texts afterwards
#   PARCLIP_BENCH_BUILD the build tree, configured for Release with the benchmarks
#                       (default build/bench)
# CMAKE_BUILD_PARALLEL_LEVEL, as CMake reads it, limits the build's jobs.
set -euo pipefail
own_texts=()
for text in "$@"; do
  [[ -f $text && -r $text ]] || {
    printf 'bench/run.sh: not a readable file: %s\n' "$text" >&2
    exit 1
  }
  own_texts+=("$(realpath -- "$text")")
done
cd "$(dirname "$0")/.."

build=${PARCLIP_BENCH_BUILD:-build/bench}
data=${PARCLIP_BENCH_DIR:-${TMPDIR:-/tmp}/parclip-bench}
size=${PARCLIP_BENCH_SIZE:-320M}
kinds=(prose code dense)

progress() { printf '%s\n' "$*" >&2; }
fail() {
  printf 'bench/run.sh: %s\n' "$*" >&2
  exit 1
}

timer=${PARCLIP_BENCH_TIMER:-}
if [[ -z $timer ]]; then
  if command -v hyperfine >/dev/null; then timer=hyperfine; else timer=own; fi
fi
[[ $timer == hyperfine || $timer == own ]] || fail "PARCLIP_BENCH_TIMER must be hyperfine or own"
[[ $timer == own ]] || command -v hyperfine >/dev/null || fail "hyperfine is not installed"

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
stdin_program=$PWD/$build/parclip_stdin
old_program=$PWD/$build/parclip_old
run_timed=$PWD/$build/parclip_run_timed
peak_memory=$PWD/$build/parclip_peak_memory

# ---- the machine, and the goals for its class

chosen_kernel=$("$build/parclip_kernel_name") || fail "cannot tell which kernel the filter chooses"
case $chosen_kernel in
  avx512) cpu_class=avx512 class_name="a CPU with AVX-512 VBMI2" ;;
  avx2) cpu_class=avx2 class_name="a CPU with AVX2 only" ;;
  *) cpu_class=none class_name="" ;;
esac
# Ratios are cat's time over parclip_stdin's; the kernel's in GB/s.  Start-up
# and memory have the same goal everywhere, as the kernel does not move them.
declare -A goals=(
  [avx512 written prose]=0.75 [avx512 written code]=0.60 [avx512 written dense]=0.60
  [avx512 at-rest prose]=1.00 [avx512 at-rest code]=0.70 [avx512 at-rest dense]=0.70
  [avx512 tmpfs]=1.05 [avx512 pipeline]=0.95
  [avx512 kernel prose]=30 [avx512 kernel code]=14 [avx512 kernel dense]=16
  [avx2 written prose]=0.60 [avx2 written code]=0.40 [avx2 written dense]=0.33
  [avx2 at-rest prose]=0.60 [avx2 at-rest code]=0.40 [avx2 at-rest dense]=0.33
  [avx2 tmpfs]=0.95 [avx2 pipeline]=0.90
)
goal_for() { printf '%s' "${goals[$cpu_class $1]:-}"; }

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
case $size in
  *K) bytes=${size%K} scale=$((1 << 10)) ;;
  *M) bytes=${size%M} scale=$((1 << 20)) ;;
  *G) bytes=${size%G} scale=$((1 << 30)) ;;
  *) bytes=$size scale=1 ;;
esac
[[ $bytes =~ ^[0-9]+$ && $bytes -gt 0 ]] || fail "PARCLIP_BENCH_SIZE is not a size: $size"
bytes=$((bytes * scale))
need_kib=$((bytes * ${#kinds[@]} / 1024))
free_kib=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
progress "writing ${#kinds[@]} texts of $bytes bytes to $data (about $((need_kib / 1024)) MiB of disk)"
((free_kib > need_kib)) || fail "only $((free_kib / 1024)) MiB free in $data"
tmpfs_free_kib=$(df -Pk "$tmpfs_dir" | awk 'NR == 2 { print $4 }')
((tmpfs_free_kib > bytes / 1024)) || fail "only $((tmpfs_free_kib / 1024)) MiB free in $tmpfs_dir"
remove_texts() { rm -f "$data"/{prose,code,dense}.txt; }
trap 'rm -f "$data"/hyperfine.* "$tmpfs_output"; [[ ${PARCLIP_BENCH_KEEP:-0} == 1 ]] || remove_texts; rmdir "$data" 2>/dev/null || true' EXIT

# How the page cache holds a file decides what mapping it costs
# parclip_stdin, which maps a regular file of 2 MiB or more in windows of
# 2 MiB.  A file just written is held in the pieces it was written in, here
# 128 KiB, as cp and cat write, and mapped a page at a time; a file read from
# disk is held in pieces of up to 2 MiB, which a window maps at one stroke.
# So each text is timed twice: "just written", then "at rest", dropped from
# the cache and read back once, as a file that has sat on disk is when it is
# used.  To see the difference, watch /proc/meminfo: FileHugePages (the cache
# in pieces of 2 MiB) grows by about the text's size when it is read back and
# not when it is written, and FilePmdMapped (of those, the ones mapped at one
# stroke) while parclip_stdin filters a text at rest.
write_in_pieces() {
  "$build/parclip_make_corpus" "$1" "$size" | dd of="$2" bs=128K iflag=fullblock status=none
  # Written back before it is timed, so that the writing does not compete:
  # the cache keeps the pieces as they were.
  sync "$2"
}
# dd with iflag=nocache and count=0 drops the whole file from the cache,
# posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) (`strace -e fadvise64` shows
# it), which leaves pages that are dirty or mapped by a process.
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
file_huge_pages_kib() { awk '/^FileHugePages:/ { print $2 }' /proc/meminfo; }

# ---- timing

quoted() { printf '%q ' "$@"; }

# As a command line for hyperfine: without a shell when there is nothing to
# redirect, so that a start-up is not timed with a shell's start-up.
hyperfine_form() {
  local input=$1 output=$2
  shift 2
  if [[ $input == /dev/null && $output == /dev/null ]]; then
    printf '%s' "$(quoted "$@")"
  else
    printf '%s< %q > %q' "$(quoted "$@")" "$input" "$output"
  fi
}

# median_of NUMBER... prints the median.
median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# time_pair ROUNDS RUNS WARMUP: times the commands in pair_a and pair_b (arrays
# whose first element is the input file) with standard output to the file
# pair_output, and sets median_a and median_b, in seconds.  Each round runs
# WARMUP unmeasured and RUNS measured runs of each.  An output other than
# /dev/null is removed before each run, so that each run writes a new file.
pair_output=/dev/null
time_pair() {
  local rounds=$1 runs=$2 warmup=$3 round
  local -a a_medians=() b_medians=() firsts
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then firsts=(a b); else firsts=(b a); fi
    if [[ $timer == hyperfine ]]; then
      local csv=$data/hyperfine.csv shell_flag=() prepare=()
      local a_form b_form
      a_form=$(hyperfine_form "${pair_a[0]}" "$pair_output" "${pair_a[@]:1}")
      b_form=$(hyperfine_form "${pair_b[0]}" "$pair_output" "${pair_b[@]:1}")
      # One run of both without a shell, or both with one, so that the
      # shell's start-up, which hyperfine subtracts, is the same for both.
      [[ ${pair_a[0]} == /dev/null && ${pair_b[0]} == /dev/null && $pair_output == /dev/null ]] &&
        shell_flag=(-N)
      [[ $pair_output == /dev/null ]] || prepare=(--prepare "rm -f $(quoted "$pair_output")")
      if [[ ${firsts[0]} == a ]]; then set -- "$a_form" "$b_form"; else set -- "$b_form" "$a_form"; fi
      "${pin[@]}" hyperfine --style none "${shell_flag[@]}" "${prepare[@]}" --runs "$runs" \
        --warmup "$warmup" --export-csv "$csv" "$@" >&2 2>"$data/hyperfine.log" || {
        cat "$data/hyperfine.log" >&2
        fail "hyperfine failed"
      }
      # Fields after the command: mean,stddev,median,user,system,min,max.
      local a_row=2 b_row=3
      [[ ${firsts[0]} == a ]] || { a_row=3 b_row=2; }
      a_medians+=("$(awk -F, -v row=$a_row 'NR == row { print $(NF - 4) }' "$csv")")
      b_medians+=("$(awk -F, -v row=$b_row 'NR == row { print $(NF - 4) }' "$csv")")
    else
      local which figures output_flag=()
      [[ $pair_output == /dev/null ]] || output_flag=(--output "$pair_output")
      for which in "${firsts[@]}"; do
        local -n command=pair_$which
        ((warmup == 0)) || "${pin[@]}" "$run_timed" "${output_flag[@]}" "$warmup" "${command[@]}" >/dev/null
        figures=$("${pin[@]}" "$run_timed" "${output_flag[@]}" "$runs" "${command[@]}") ||
          fail "could not time ${command[*]:1}"
        if [[ $which == a ]]; then a_medians+=("${figures% *}"); else b_medians+=("${figures% *}"); fi
        unset -n command
      done
    fi
  done
  median_a=$(median_of "${a_medians[@]}")
  median_b=$(median_of "${b_medians[@]}")
  if [[ $timer == own ]]; then
    median_a=$(awk -v ns="$median_a" 'BEGIN { print ns / 1e9 }')
    median_b=$(awk -v ns="$median_b" 'BEGIN { print ns / 1e9 }')
  fi
}

# A single process is timed on one CPU, the same for both commands of a
# pair: left to the scheduler, a process that the VM moves between CPUs
# part way took up to a third longer in some runs and not in others, which
# made the medians of a few runs jump from one run of the script to the next.
# Pipelines keep every CPU, as their processes run side by side.
pin_one_cpu=()
if command -v taskset >/dev/null; then
  pin_one_cpu=(taskset -c "$(($(nproc) - 1))")
fi
pin=()

# time_against_cat FILE [OUTPUT]: parclip_stdin and cat on FILE, one process
# at a time, with their output to OUTPUT (default /dev/null).
time_against_cat() {
  pair_a=("$1" "$stdin_program")
  pair_b=("$1" cat)
  pair_output=${2:-/dev/null}
  pin=("${pin_one_cpu[@]}")
  # Five rounds, for a steadier median where other work shares the machine:
  # at the default size a round of a pair takes about a second.
  time_pair 5 3 1
  pin=()
  pair_output=/dev/null
}

# verdict RATIO OPERATOR GOAL prints met or MISSED.
verdict() { awk -v r="$1" -v op="$2" -v g="$3" 'BEGIN { ok = (op == ">=") ? r >= g : r <= g; print ok ? "met" : "MISSED" }'; }

# add_row ROWS FIGURE MEASURED BASELINE RATIO GOAL_OPERATOR GOAL: a row of
# the array ROWS; with an empty GOAL, a row with no goal.
add_row() {
  local -n to=$1
  if [[ -z $7 ]]; then
    to+=("| $2 | $3 | $4 | $5x | - | - |")
  else
    to+=("| $2 | $3 | $4 | $5x | $6 $7x | $(verdict "$5" "$6" "$7") |")
  fi
  unset -n to
}

# gb_per_s SECONDS [BYTES]: the rate, of the generated texts' size by default.
gb_per_s() { awk -v b="${2:-$bytes}" -v s="$1" 'BEGIN { printf "%.2f GB/s", b / s / 1e9 }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

progress "checking that a run can be traced for its peak memory"
# A program's own peak, read as it exits; where this system does not let
# parclip_peak_memory trace it, ru_maxrss, which also counts the pages of the
# timing process (the /bin/true row shows that floor).
memory_measure="peak resident memory (VmHWM)"
"$peak_memory" /dev/null /bin/true >/dev/null 2>&1 || {
  progress "cannot trace a program here: peak memory as max RSS, with the timer's own pages"
  memory_measure="peak resident memory (max RSS, with the timer's pages)"
  peak_memory=""
}
max_rss_of() {
  local figures
  if [[ -n $peak_memory ]]; then
    "$peak_memory" "$@" || fail "could not run ${*:2}"
  else
    figures=$("$run_timed" 1 "$@") || fail "could not run ${*:2}"
    echo "${figures#* }"
  fi
}
peak_kib=0
note_peak_memory_on() {
  local kib
  kib=$(max_rss_of "$1" "$stdin_program")
  peak_kib=$((kib > peak_kib ? kib : peak_kib))
}

written_rows=() at_rest_rows=() huge_pages_notes=()
for kind in "${kinds[@]}"; do
  file=$data/$kind.txt
  label="\`parclip_stdin < $kind > /dev/null\` vs \`cat < $kind > /dev/null\`"

  progress "writing $kind in pieces of 128 KiB; timing parclip_stdin and cat on it"
  before_kib=$(file_huge_pages_kib)
  write_in_pieces "$kind" "$file"
  written_huge_kib=$(($(file_huge_pages_kib) - before_kib))
  time_against_cat "$file"
  add_row written_rows "$label, just written" "$(gb_per_s "$median_a")" "$(gb_per_s "$median_b")" \
    "$(ratio "$median_b" "$median_a")" ">=" "$(goal_for "written $kind")"
  note_peak_memory_on "$file"

  progress "dropping $kind from the cache and reading it back; timing parclip_stdin and cat on it"
  before_kib=$(file_huge_pages_kib)
  evict_and_read_back "$file"
  at_rest_huge_kib=$(($(file_huge_pages_kib) - before_kib))
  time_against_cat "$file"
  add_row at_rest_rows "$label, at rest" "$(gb_per_s "$median_a")" "$(gb_per_s "$median_b")" \
    "$(ratio "$median_b" "$median_a")" ">=" "$(goal_for "at-rest $kind")"
  note_peak_memory_on "$file"
  huge_pages_notes+=("$kind $(mib "$written_huge_kib") MiB just written and $(mib "$at_rest_huge_kib") MiB at rest")
done

own_rows=()
for text in "${own_texts[@]}"; do
  progress "timing parclip_stdin and cat on $text"
  evict_and_read_back "$text"
  time_against_cat "$text"
  text_bytes=$(stat -L -c %s "$text")
  name=$(basename "$text")
  add_row own_rows "\`parclip_stdin < $name > /dev/null\` vs \`cat < $name > /dev/null\` ($text_bytes bytes, at rest)" \
    "$(gb_per_s "$median_a" "$text_bytes")" "$(gb_per_s "$median_b" "$text_bytes")" \
    "$(ratio "$median_b" "$median_a")" "" ""
done

rows=()
# Writing a new file on tmpfs costs several times what reading the text
# does, and parclip_stdin pays it only for the bytes it keeps.
for kind in prose code; do
  progress "timing parclip_stdin and cat on $kind, their output to a file on tmpfs"
  time_against_cat "$data/$kind.txt" "$tmpfs_output"
  rm -f "$tmpfs_output"
  add_row rows "\`parclip_stdin < $kind > file\` vs \`cat < $kind > file\`, $kind at rest, the file new on tmpfs" \
    "$(gb_per_s "$median_a")" "$(gb_per_s "$median_b")" "$(ratio "$median_b" "$median_a")" \
    ">=" "$(goal_for tmpfs)"
done

progress "timing the pipelines on prose"
file=$data/prose.txt
pair_a=(/dev/null bash -c "cat $(quoted "$file")| $(quoted "$stdin_program")| cat > /dev/null")
pair_b=(/dev/null bash -c "cat $(quoted "$file")| cat | cat > /dev/null")
# One run of each per round, many rounds: how fast pipes are drifts within
# seconds on a shared machine, so that the same pair measured 0.86x and 1.12x
# in blocks of three runs, while fifteen pairs of single runs gave the same
# ratio to a hundredth three times over.  On busier days fifteen pairs still
# went from 0.81x to 1.02x between runs of this script, and forty single runs
# of each, by hand, put the median of the two pipelines within 2% of each
# other: so thirty-one rounds.
time_pair 31 1 0
add_row rows "\`cat prose \\| parclip_stdin \\| cat > /dev/null\` vs \`cat prose \\| cat \\| cat > /dev/null\`" \
  "$(gb_per_s "$median_a")" "$(gb_per_s "$median_b")" "$(ratio "$median_b" "$median_a")" \
  ">=" "$(goal_for pipeline)"

progress "timing start-up: parclip_old and /bin/true, 500 runs each"
pair_a=(/dev/null "$old_program" 'f(x), (y)')
pair_b=(/dev/null /bin/true)
pin=("${pin_one_cpu[@]}")
time_pair 5 100 20
pin=()
add_row rows "start-up: \`parclip_old 'f(x), (y)'\` vs \`/bin/true\`" \
  "$(awk -v s="$median_a" 'BEGIN { printf "%.3f ms", s * 1e3 }')" \
  "$(awk -v s="$median_b" 'BEGIN { printf "%.3f ms", s * 1e3 }')" \
  "$(ratio "$median_a" "$median_b")" "<=" 1.15

# The longest single argument Linux passes is 128 KiB with its final zero.
kib=$(max_rss_of /dev/null "$old_program" "$(head -c 131071 "$data/prose.txt")")
peak_kib=$((kib > peak_kib ? kib : peak_kib))
true_kib=$(max_rss_of /dev/null /bin/true)
peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.2f", k / 1024 }')
rows+=("| $memory_measure of \`parclip_stdin\` on each text, just written and at rest, and \`parclip_old\` on a 128 KiB argument, vs \`/bin/true\`\
 | $peak_mib MiB | $(awk -v k="$true_kib" 'BEGIN { printf "%.2f", k / 1024 }') MiB | - | <= 4 MiB\
 | $(awk -v m="$peak_mib" 'BEGIN { print (m <= 4) ? "met" : "MISSED" }') |")

progress "timing the kernels"
# A kernel whose output is wrong fails the run, after the table shows which.
kernel_status=0
kernel_csv=$("$build/kernel_bench" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null) ||
  kernel_status=$?
# CSV rows: "GROUP/KERNEL/TEXT[/manual_time]",iterations,real_time,cpu_time,
# time_unit,bytes_per_second,... with an empty bytes_per_second where the
# benchmark stopped on an error.  Printed as "GROUP KERNEL TEXT GB/s".
kernel_figures=$(awk -F, '
  $1 ~ /^"[a-z_]+\/[a-z0-9_]+\/[a-z]+/ {
    name = $1; gsub(/"/, "", name); split(name, part, "/")
    print part[1], part[2], part[3], ($6 == "") ? "wrong" : sprintf("%.2f", $6 / 1e9)
  }
  $1 == "\"copy/memcpy\"" { print "copy", "memcpy", "-", sprintf("%.2f", $6 / 1e9) }' <<<"$kernel_csv")
# kernel_figure GROUP KERNEL TEXT prints the figure in GB/s, or nothing.
kernel_figure() { awk -v g="$1" -v k="$2" -v t="$3" '$1 == g && $2 == k && $3 == t { print $4 }' <<<"$kernel_figures"; }
# The kernel alone in cache where kernel_bench has that group (in_cache);
# otherwise the nearest it has, from 32 MiB in memory into 32 MiB (filter).
kernel_group=in_cache
[[ -n $(kernel_figure in_cache "$chosen_kernel" prose) ]] || kernel_group=filter
chosen_figures=() kernel_met=met
for kind in "${kinds[@]}"; do
  figure=$(kernel_figure "$kernel_group" "$chosen_kernel" "$kind")
  chosen_figures+=("${figure:-?}")
  goal=$(goal_for "kernel $kind")
  if [[ -n $goal ]] && ! [[ $figure =~ ^[0-9.]+$ && $(verdict "$figure" ">=" "$goal") == met ]]; then
    kernel_met=MISSED
  fi
done
kernel_label="the \`$chosen_kernel\` kernel, prose / code / dense (\`kernel_bench\` $kernel_group/, 32 MiB, 128 KiB pieces)"
if [[ -n $(goal_for "kernel prose") ]]; then
  rows+=("| $kernel_label | ${chosen_figures[0]} / ${chosen_figures[1]} / ${chosen_figures[2]} GB/s | - | - |\
 >= $(goal_for "kernel prose") / $(goal_for "kernel code") / $(goal_for "kernel dense") GB/s | $kernel_met |")
else
  rows+=("| $kernel_label | ${chosen_figures[0]} / ${chosen_figures[1]} / ${chosen_figures[2]} GB/s | - | - | - | - |")
fi

# ---- the report

[[ $timer == hyperfine ]] && timer_name=$(hyperfine --version) || timer_name="parclip_run_timed"
pinning="single processes on CPU ${pin_one_cpu[*]: -1}"
((${#pin_one_cpu[@]} != 0)) || pinning="no CPU pinning (taskset not found)"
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
printf 'Commit %s; texts of %s bytes; timed with %s; %s; files written to %s.\n\n' \
  "$commit" "$bytes" "$timer_name" "$pinning" "$tmpfs_dir"
echo "| figure | parclip | baseline | ratio | goal | result |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${written_rows[@]}" "${at_rest_rows[@]}" "${own_rows[@]}" "${rows[@]}"
echo
printf 'The page cache in pieces of 2 MiB (FileHugePages, the whole system) grew by: %s.\n' \
  "$(printf '%s; ' "${huge_pages_notes[@]}" | sed 's/; $//')"
echo
echo "Filter kernels on 32 MiB of each text, in 128 KiB blocks (\`$build/kernel_bench\`, filter):"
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
    if (copy != "") printf "\nmemcpy of the same blocks, the ceiling for any kernel: %s.\n", copy
  }' <<<"$kernel_figures"
((kernel_status == 0)) || fail "kernel_bench failed (status $kernel_status)"
[[ " ${chosen_figures[*]} " != *" ? "* ]] || fail "kernel_bench gave no figure for the kernel $chosen_kernel on some text"

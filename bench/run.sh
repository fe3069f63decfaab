#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the programs against their speed and memory goals and prints the
# figures as a markdown table on standard output (progress goes to standard
# error), so that `bash bench/run.sh > figures.md` gives a table to paste.
#
# Each figure is a pair of commands run in the same session, in rounds that
# alternate which of the two goes first; a figure is the median of the
# rounds' medians.
# A missed goal is reported as MISSED; the status is non-zero only when
# something could not be built or run.
#
# Usage: bash bench/run.sh [TEXT...]
# Each TEXT, a file of your own, adds a row that times parclip_stdin against
# cat on it as on the generated texts, with no goal to meet: a check of how
# the generated texts compare with real ones.
#
# Settings, all optional:
#   PARCLIP_BENCH_DIR   where the generated texts go (default $TMPDIR/parclip-bench)
#   PARCLIP_BENCH_SIZE  size of each text, with K, M or G (default 320M: about 1 GB in all)
#   PARCLIP_BENCH_TIMER hyperfine or own (default: hyperfine when installed)
#   PARCLIP_BENCH_KEEP  1 keeps the texts afterwards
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

build=build/bench
data=${PARCLIP_BENCH_DIR:-${TMPDIR:-/tmp}/parclip-bench}
size=${PARCLIP_BENCH_SIZE:-320M}
kinds=(prose code dense)

progress() { printf '%s\n' "$*" >&2; }
fail() {
  printf 'bench/run.sh: %s\n' "$*" >&2
  exit 1
}

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

# Installs missing packages only where that is ours to do: as root, outside CI.
install_if_allowed() {
  [[ $(id -u) == 0 && -z ${CI:-} ]] && command -v apt-get >/dev/null || return 1
  progress "installing $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" >&2
}

is_installed libbenchmark-dev || install_if_allowed libbenchmark-dev ||
  progress "libbenchmark-dev seems missing: the build may fail"
timer=${PARCLIP_BENCH_TIMER:-}
if [[ -z $timer ]]; then
  if command -v hyperfine >/dev/null || { install_if_allowed hyperfine && command -v hyperfine >/dev/null; }; then
    timer=hyperfine
  else
    timer=own
  fi
fi
[[ $timer == hyperfine || $timer == own ]] || fail "PARCLIP_BENCH_TIMER must be hyperfine or own"

progress "building Release in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPARCLIP_BUILD_BENCHMARKS=ON \
  -DPARCLIP_BUILD_TESTS=OFF >&2
cmake --build "$build" -j "$(nproc)" >&2
stdin_program=$PWD/$build/parclip_stdin
old_program=$PWD/$build/parclip_old
run_timed=$PWD/$build/parclip_run_timed
peak_memory=$PWD/$build/parclip_peak_memory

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
# One more of prose, for the row of a text just written.
need_kib=$((bytes * (${#kinds[@]} + 1) / 1024))
free_kib=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
progress "writing $((${#kinds[@]} + 1)) texts of $bytes bytes to $data (about $((need_kib / 1024)) MiB of disk)"
((free_kib > need_kib)) || fail "only $((free_kib / 1024)) MiB free in $data"
remove_texts() { rm -f "$data"/{prose,code,dense,written}.txt; }
trap 'rm -f "$data"/hyperfine.*; [[ ${PARCLIP_BENCH_KEEP:-0} == 1 ]] || remove_texts; rmdir "$data" 2>/dev/null || true' EXIT
# The page cache holds a file that was read from disk in pieces of up to
# 2 MiB, and one that a program has just written in the pieces it was
# written in (1 MiB for these).  parclip_stdin maps a long file in windows of
# 2 MiB, which the system maps at one stroke from pieces of 2 MiB and page by
# page from smaller ones: on prose 4-6 ms against 20-30 ms for 320 MiB.  So
# each text is dropped from the cache and read back, to be timed as a file
# at rest on disk is when it is used; one more row times prose as it is just
# after it was written.  Your own texts are timed the same way.
cache_as_read_from_disk() {
  sync "$1"
  dd if="$1" iflag=nocache count=0 status=none
  cat "$1" >/dev/null
}
for kind in "${kinds[@]}"; do
  "$build/parclip_make_corpus" "$kind" "$size" >"$data/$kind.txt"
  cache_as_read_from_disk "$data/$kind.txt"
done

# ---- timing

quoted() { printf '%q ' "$@"; }

# As a command line for hyperfine: without a shell when there is nothing to
# redirect, so that a start-up is not timed with a shell's start-up.
hyperfine_form() {
  local input=$1
  shift
  if [[ $input == /dev/null ]]; then
    printf '%s' "$(quoted "$@")"
  else
    printf '%s< %q > /dev/null' "$(quoted "$@")" "$input"
  fi
}

# median_of NUMBER... prints the median.
median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# time_pair ROUNDS RUNS WARMUP: times the commands in pair_a and pair_b (arrays
# whose first element is the input file) and sets median_a and median_b, in
# seconds.  Each round runs WARMUP unmeasured and RUNS measured runs of each.
time_pair() {
  local rounds=$1 runs=$2 warmup=$3 round
  local -a a_medians=() b_medians=() firsts
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then firsts=(a b); else firsts=(b a); fi
    if [[ $timer == hyperfine ]]; then
      local csv=$data/hyperfine.csv shell_flag=()
      local a_form b_form
      a_form=$(hyperfine_form "${pair_a[@]}")
      b_form=$(hyperfine_form "${pair_b[@]}")
      # One run of both without a shell, or both with one, so that the
      # shell's start-up, which hyperfine subtracts, is the same for both.
      [[ ${pair_a[0]} == /dev/null && ${pair_b[0]} == /dev/null ]] && shell_flag=(-N)
      if [[ ${firsts[0]} == a ]]; then set -- "$a_form" "$b_form"; else set -- "$b_form" "$a_form"; fi
      "${pin[@]}" hyperfine --style none "${shell_flag[@]}" --runs "$runs" --warmup "$warmup" \
        --export-csv "$csv" "$@" >&2 2>"$data/hyperfine.log" || {
        cat "$data/hyperfine.log" >&2
        fail "hyperfine failed"
      }
      # Fields after the command: mean,stddev,median,user,system,min,max.
      local a_row=2 b_row=3
      [[ ${firsts[0]} == a ]] || { a_row=3 b_row=2; }
      a_medians+=("$(awk -F, -v row=$a_row 'NR == row { print $(NF - 4) }' "$csv")")
      b_medians+=("$(awk -F, -v row=$b_row 'NR == row { print $(NF - 4) }' "$csv")")
    else
      local which figures
      for which in "${firsts[@]}"; do
        local -n command=pair_$which
        ((warmup == 0)) || "${pin[@]}" "$run_timed" "$warmup" "${command[@]}" >/dev/null
        figures=$("${pin[@]}" "$run_timed" "$runs" "${command[@]}") || fail "could not time ${command[*]:1}"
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

rows=()
# add_row FIGURE MEASURED BASELINE RATIO GOAL_OPERATOR GOAL
add_row() {
  local result
  result=$(awk -v r="$4" -v op="$5" -v g="$6" 'BEGIN { ok = (op == ">=") ? r >= g : r <= g; print ok ? "met" : "MISSED" }')
  rows+=("| $1 | $2 | $3 | $4x | $5 $6x | $result |")
}

# gb_per_s SECONDS [BYTES]: the rate, of the generated texts' size by default.
gb_per_s() { awk -v b="${2:-$bytes}" -v s="$1" 'BEGIN { printf "%.2f GB/s", b / s / 1e9 }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }

declare -A throughput_goal=([prose]=0.60 [code]=0.40 [dense]=0.33)
for kind in "${kinds[@]}"; do
  progress "timing parclip_stdin and cat on $kind"
  file=$data/$kind.txt
  pair_a=("$file" "$stdin_program")
  pair_b=("$file" cat)
  pin=("${pin_one_cpu[@]}")
  time_pair 3 3 1
  pin=()
  add_row "\`parclip_stdin < $kind > /dev/null\` vs \`cat < $kind > /dev/null\`" \
    "$(gb_per_s "$median_a")" "$(gb_per_s "$median_b")" "$(ratio "$median_b" "$median_a")" \
    ">=" "${throughput_goal[$kind]}"
done

progress "timing parclip_stdin and cat on prose just written"
file=$data/written.txt
"$build/parclip_make_corpus" prose "$size" >"$file"
pair_a=("$file" "$stdin_program")
pair_b=("$file" cat)
pin=("${pin_one_cpu[@]}")
time_pair 3 3 1
pin=()
rm -f "$file"
rows+=("| \`parclip_stdin < prose > /dev/null\` vs \`cat < prose > /dev/null\`, prose just written\
 | $(gb_per_s "$median_a") | $(gb_per_s "$median_b") | $(ratio "$median_b" "$median_a")x | - | - |")

for text in "${own_texts[@]}"; do
  progress "timing parclip_stdin and cat on $text"
  cache_as_read_from_disk "$text"
  pair_a=("$text" "$stdin_program")
  pair_b=("$text" cat)
  pin=("${pin_one_cpu[@]}")
  time_pair 3 3 1
  pin=()
  text_bytes=$(stat -L -c %s "$text")
  name=$(basename "$text")
  rows+=("| \`parclip_stdin < $name > /dev/null\` vs \`cat < $name > /dev/null\` ($text_bytes bytes)\
 | $(gb_per_s "$median_a" "$text_bytes") | $(gb_per_s "$median_b" "$text_bytes")\
 | $(ratio "$median_b" "$median_a")x | - | - |")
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
add_row "\`cat prose \\| parclip_stdin \\| cat > /dev/null\` vs \`cat prose \\| cat \\| cat > /dev/null\`" \
  "$(gb_per_s "$median_a")" "$(gb_per_s "$median_b")" "$(ratio "$median_b" "$median_a")" ">=" 0.90

progress "timing start-up: parclip_old and /bin/true, 500 runs each"
pair_a=(/dev/null "$old_program" 'f(x), (y)')
pair_b=(/dev/null /bin/true)
pin=("${pin_one_cpu[@]}")
time_pair 5 100 20
pin=()
add_row "start-up: \`parclip_old 'f(x), (y)'\` vs \`/bin/true\`" \
  "$(awk -v s="$median_a" 'BEGIN { printf "%.3f ms", s * 1e3 }')" \
  "$(awk -v s="$median_b" 'BEGIN { printf "%.3f ms", s * 1e3 }')" \
  "$(ratio "$median_a" "$median_b")" "<=" 1.15

progress "measuring peak resident memory"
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
for kind in "${kinds[@]}"; do
  kib=$(max_rss_of "$data/$kind.txt" "$stdin_program")
  peak_kib=$((kib > peak_kib ? kib : peak_kib))
done
# The longest single argument Linux passes is 128 KiB with its final zero.
kib=$(max_rss_of /dev/null "$old_program" "$(head -c 131071 "$data/prose.txt")")
peak_kib=$((kib > peak_kib ? kib : peak_kib))
true_kib=$(max_rss_of /dev/null /bin/true)
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
peak_mib=$(mib "$peak_kib")
rows+=("| $memory_measure of \`parclip_stdin\` on each text and \`parclip_old\` on a 128 KiB argument, vs \`/bin/true\` | $peak_mib MiB | $(mib "$true_kib") MiB | - | <= 4 MiB | $(awk -v m="$peak_mib" 'BEGIN { print (m <= 4) ? "met" : "MISSED" }') |")

progress "timing the kernels"
# A kernel whose output is wrong fails the run, after the table shows which.
kernel_status=0
kernel_csv=$("$build/kernel_bench" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null) ||
  kernel_status=$?

# ---- the report

[[ $timer == hyperfine ]] && timer_name=$(hyperfine --version) || timer_name="parclip_run_timed"
cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
pinning="single processes on CPU ${pin_one_cpu[*]: -1}"
((${#pin_one_cpu[@]} != 0)) || pinning="no CPU pinning (taskset not found)"
printf '%s, %s cores, %s; commit %s; texts of %s bytes; timed with %s; %s.\n\n' \
  "${cpu:-unknown CPU}" "$(nproc)" "$(uname -sr)" "$(git rev-parse --short HEAD 2>/dev/null || echo '?')" \
  "$bytes" "$timer_name" "$pinning"
echo "| figure | parclip | baseline | ratio | goal | result |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Filter kernels on 32 MiB of each text, in 128 KiB blocks (\`$build/kernel_bench\`):"
echo
echo "| kernel | prose | code | dense |"
echo "|---|---|---|---|"
# CSV rows: "NAME",iterations,real_time,cpu_time,time_unit,bytes_per_second,...
# with an empty bytes_per_second where the benchmark stopped on an error.
awk -F, '
  function figure(field) { return (field == "") ? "wrong output" : sprintf("%.2f GB/s", field / 1e9) }
  $1 ~ /^"filter\// {
    name = $1; gsub(/"/, "", name); split(name, part, "/")
    if (!(part[2] in seen)) { seen[part[2]] = 1; order[++count] = part[2] }
    measured[part[2], part[3]] = figure($6)
  }
  $1 == "\"copy/memcpy\"" { copy = figure($6) }
  END {
    for (i = 1; i <= count; ++i) {
      k = order[i]
      printf "| %s | %s | %s | %s |\n", k, measured[k, "prose"], measured[k, "code"], measured[k, "dense"]
    }
    if (copy != "") printf "\nmemcpy of the same blocks, the ceiling for any kernel: %s.\n", copy
  }' <<<"$kernel_csv"
((kernel_status == 0)) || fail "kernel_bench failed (status $kernel_status)"

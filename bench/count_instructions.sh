#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per 64-byte block that one kernel's own code executes on 256 KiB
# of a generated text, counted by qemu's user-mode emulator one instruction at
# a time (timing under an emulator means nothing; instruction counts do).
#
#   bash bench/count_instructions.sh BUILD KERNEL KIND EMULATOR [ARGUMENTS...]
#
# BUILD is a build with -DPARCLIP_BUILD_BENCHMARKS=ON, KIND prose, code or
# dense, and the emulator one for BUILD's machine, for example:
#   bash bench/count_instructions.sh build/aarch64-bench neon code \
#     qemu-aarch64-static -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib
#   bash bench/count_instructions.sh build/bench avx2 code qemu-x86_64-static -cpu Haswell
# NM names another nm for a build of another machine's code if the
# machine's own cannot read it.
set -euo pipefail
if [ $# -lt 4 ]; then
  sed -n '3,15p' "$0" >&2
  exit 2
fi
build=$1 kernel=$2 kind=$3
shift 3
nm=${NM:-nm}
blocks=4096
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$@" "$build/parclip_make_corpus" "$kind" $((blocks * 64)) >"$work/text"

# The kernel's code: the functions its object file defines, at the addresses
# the tool has them (it is linked at fixed addresses), as sixteen hex digits,
# as the emulator writes them, so that text comparison orders them.
object=$(find "$build/filter" -name "${kernel}_kernel.cpp.o" | head -n 1)
[ -n "$object" ] || { echo "no object file for the kernel $kernel in $build/filter" >&2; exit 2; }
"$nm" --defined-only "$object" | awk '$2 ~ /^[tTwW]$/ { print $3 }' >"$work/names"
"$nm" -S --defined-only "$build/parclip_kernel_pass" |
  awk 'NR == FNR { wanted[$1]; next } NF == 4 && ($4 in wanted) { print $1, $2 }' "$work/names" - |
  while read -r start size; do
    printf '%016x %016x\n' $((16#$start)) $((16#$start + 16#$size))
  done >"$work/ranges"
[ -s "$work/ranges" ] || { echo "none of the functions of $object is in the tool" >&2; exit 2; }

# One instruction a translated block, and every execution of one logged.
"$@" -singlestep -d nochain,exec -D "$work/log" "$build/parclip_kernel_pass" "$kernel" \
  <"$work/text" >/dev/null
awk -v blocks=$blocks '
  # The "x" keeps awk from comparing addresses such as 401e10 as numbers.
  NR == FNR { low[NR] = "x" $1; high[NR] = "x" $2; ranges = NR; next }
  /^Trace/ {
    split($4, field, "/")
    pc = "x" field[2]
    for (i = 1; i <= ranges; ++i) if (pc >= low[i] && pc < high[i]) { ++count; break }
  }
  END { printf "%.1f instructions per block (%d in all)\n", count / blocks, count }
' "$work/ranges" "$work/log"

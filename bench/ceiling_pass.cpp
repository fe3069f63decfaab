// SPDX-License-Identifier: MIT
// parclip_ceiling_pass [--read]: takes standard input exactly as
// parclip_stdin does and only loads each byte, folding them all into one
// vector with or and xor, and writes nothing but a line at the end:
//   "BYTES bytes, mapped|read, folded to HEX"
// (mapped when the windows took any of it).  No filter can take its input
// that way faster, so bench/run.sh times it beside parclip_stdin as the
// ceiling.  --read takes the input with read() whatever it is, for the
// figure of the other path.
//
// The input code is parclip_stdin's own (filter_standard_input() from
// programs/), given a kernel that keeps no byte, so that nothing is written
// and the two cannot drift apart.
#include <stdio.h>
#include <string.h>

#include <cstdint>

#include "parclip/paren_filter.h"
#include "stdin_filter.h"

namespace {

std::uint64_t folded = 0;
unsigned long long loaded = 0;

// As wide as the filter's own loads: one clone for each width, chosen when
// the program is loaded.
#if defined(__x86_64__)
#define PARCLIP_WIDEST_LOADS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define PARCLIP_WIDEST_LOADS
#endif

using lanes = std::uint64_t __attribute__((vector_size(64)));

// Two independent folds, so that the loads never wait on one another.
PARCLIP_WIDEST_LOADS std::uint64_t fold(const unsigned char* bytes, std::size_t size) noexcept {
  lanes ored{}, xored{};
  std::size_t at = 0;
  for (; at + 2 * sizeof(lanes) <= size; at += 2 * sizeof(lanes)) {
    lanes first, second;
    memcpy(&first, bytes + at, sizeof first);
    memcpy(&second, bytes + at + sizeof first, sizeof second);
    ored |= first;
    xored ^= second;
  }
  std::uint64_t result = 0;
  for (; at < size; ++at) result |= bytes[at];
  for (std::size_t lane = 0; lane < sizeof(lanes) / sizeof(std::uint64_t); ++lane) {
    result |= ored[lane] | xored[lane];
  }
  return result;
}

// A kernel by its signature only: it loads the bytes and keeps none.
parclip::block_result load_only(parclip::filter_state&, std::span<const unsigned char> input,
                                unsigned char*) noexcept {
  folded |= fold(input.data(), input.size());
  loaded += input.size();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const bool read_only = argc == 2 && strcmp(argv[1], "--read") == 0;
  if (argc > 2 || (argc == 2 && !read_only)) {
    fputs("usage: parclip_ceiling_pass [--read] < text\n", stderr);
    return 2;
  }
  const parclip::input_taken taken =
      parclip::filter_standard_input("parclip_ceiling_pass", load_only, !read_only);
  printf("%llu bytes, %s, folded to %llx\n", loaded,
         taken == parclip::input_taken::mapped ? "mapped" : "read",
         static_cast<unsigned long long>(folded));
  return 0;
}

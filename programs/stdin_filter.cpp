// SPDX-License-Identifier: MIT
#include "stdin_filter.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "filter_loop.h"
#include "mapped_input.h"
#include "stream_io.h"

namespace parclip {
namespace {

// Page-aligned, because read() copies into a buffer that starts part way
// into a page much more slowly.  The filter works in place: the kept bytes
// are packed to the front of the piece they came from, which also keeps the
// working set to one buffer of read_piece_bytes.  A file filtered from mapped
// windows has its kept bytes written here, a piece of the whole buffer at a
// time; only then is the rest of it touched.
alignas(4096) unsigned char buffer[std::max(read_piece_bytes, mapped_piece_bytes)];

void show_usage() {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "Program returns a string converted from the standard input.\n");
  fprintf(stderr, "From this all expressions that are enclosed in parenthesis are dropped,\n");
  fprintf(stderr, "but not those that that are preceded by a comma.\n");
}

}  // namespace

input_taken filter_standard_input(const char* program, filter_kernel kernel,
                                  bool may_map) noexcept {
  const std::span<unsigned char> input(buffer, read_piece_bytes);
  filter_state state;

  if (output_is_unread_input()) exit_with_error(program, "read", "input file is output file");
  // A long file is filtered where it lies; read() takes whatever is left.
  const bool mapped = may_map && filter_mapped_input(program, kernel, state, buffer);
  long got = read_some(STDIN_FILENO, input);
  if (got == 0 && !mapped) return input_taken::nothing;
  // Each piece is filtered and written before the next read waits, so a
  // pipeline downstream sees output as soon as its input arrives.
  for (; got > 0; got = read_some(STDIN_FILENO, input)) {
    filter_to_stdout(program, kernel, state, input.first(static_cast<std::size_t>(got)), input);
  }
  if (got < 0) exit_with_errno(program, "read");
  return mapped ? input_taken::mapped : input_taken::read;
}

int run_stdin_filter(const char* program, filter_kernel kernel) noexcept {
  if (filter_standard_input(program, kernel) == input_taken::nothing) {
    show_usage();
    return exit_usage;
  }
  finish_output_or_exit(program);
  return exit_ok;
}

}  // namespace parclip

// SPDX-License-Identifier: MIT
// Filters standard input to standard output through the installed library,
// a few bytes at a time.  The chunks are deliberately tiny: the filter keeps
// everything it needs between two calls in `state`, so an expression or a
// comma exception may run across any number of chunks.
#include <parclip/paren_filter.h>
#include <stdio.h>

int main() {
  parclip::filter_state state;
  unsigned char chunk[5];
  unsigned char out[sizeof chunk];
  while (size_t n = fread(chunk, 1, sizeof chunk, stdin)) {
    const parclip::block_result r = parclip::filter_block(state, {chunk, n}, out);
    if (r.state_error) return 1;
    if (fwrite(out, 1, r.kept, stdout) != r.kept) return 2;
  }
  if (ferror(stdin) || fflush(stdout) != 0) return 2;
  return 0;
}

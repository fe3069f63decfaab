// SPDX-License-Identifier: MIT
// Filters standard input to standard output through the installed shared
// library, a few bytes at a time, in C.  The chunks are deliberately tiny:
// the filter keeps everything it needs between two calls in `state`, so an
// expression or a comma exception may run across any number of chunks.
// With an argument, "--version", it prints the library's version and the
// kernel it uses on this CPU instead.
#include <parclip/parclip.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  parclip_state state = PARCLIP_STATE_INIT;
  char chunk[5];
  char out[sizeof chunk];
  size_t n;
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    printf("parclip %s (built against %s), kernel %s\n", parclip_version(), PARCLIP_VERSION_STRING,
           parclip_kernel_name());
    return fflush(stdout) == 0 ? 0 : 2;
  }
  while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    const parclip_result r = parclip_filter(&state, chunk, n, out);
    if (r.state_error) return 1;
    if (fwrite(out, 1, r.kept, stdout) != r.kept) return 2;
  }
  if (ferror(stdin) || fflush(stdout) != 0) return 2;
  return 0;
}

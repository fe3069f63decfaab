// SPDX-License-Identifier: MIT
// parclip_old: filters its first argument to standard output.
#include <stdio.h>
#include <string.h>

#include "filter_loop.h"
#include "parclip/paren_filter.h"
#include "stream_io.h"

namespace {

constexpr const char* program = "parclip_old";

alignas(4096) unsigned char output[64 * 1024];

void show_usage() {
  fprintf(stderr, "Usage: input_string\n");
  fprintf(stderr,
          "Program returns strings from which all expressions enclosed in parenthesis are "
          "dropped,\n");
  fprintf(stderr, "but not those that that are preceded by a comma\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace parclip;
  if (argc <= 1) {
    show_usage();
    return exit_usage;
  }
  // The argument is filtered where it lies; later arguments are ignored.
  const auto* text = reinterpret_cast<const unsigned char*>(argv[1]);
  filter_state state;
  filter_to_stdout(program, best_kernel(), state, {text, strlen(argv[1])}, output);
  finish_output_or_exit(program);
  return exit_ok;
}

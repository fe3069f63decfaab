// SPDX-License-Identifier: MIT
// parclip_stdin: filters standard input to standard output.
#include "parclip/paren_filter.h"
#include "stdin_filter.h"

int main() {
  return parclip::run_stdin_filter("parclip_stdin", parclip::best_kernel());
}

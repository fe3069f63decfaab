// SPDX-License-Identifier: MIT
// parclip_kernel_pass KERNEL: parclip_stdin with the named kernel in place of
// the one it chooses: the same input code (filter_standard_input(), mapped
// windows or read() in 128 KiB pieces in place), the same output, usage and
// statuses.  bench/run.sh times each kernel this CPU runs through it, and
// bench/count_instructions.sh counts a kernel's instructions with it under an
// emulator, where time means nothing.
#include <stdio.h>

#include "named_kernel.h"
#include "parclip/paren_filter.h"
#include "stdin_filter.h"

namespace {

constexpr const char* program = "parclip_kernel_pass";

void list_supported_kernels() {
  for (const parclip::named_kernel& kernel : parclip::supported_kernels()) {
    fprintf(stderr, " %s", kernel.name);
  }
  fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s KERNEL < text, KERNEL one of:", program);
    list_supported_kernels();
    return 2;
  }
  const parclip::filter_kernel kernel = parclip::supported_kernel_named(argv[1]);
  if (kernel == nullptr) {
    fprintf(stderr, "%s: no kernel named '%s' runs on this CPU; it runs:", program, argv[1]);
    list_supported_kernels();
    return 2;
  }
  return parclip::run_stdin_filter(program, kernel);
}

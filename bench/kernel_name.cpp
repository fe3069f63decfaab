// SPDX-License-Identifier: MIT
// parclip_kernel_name: prints the name of the kernel that the programs use on
// this CPU, so that bench/run.sh can say which one it measured and judge the
// figures by what that kernel is meant to reach.  The programs themselves
// take no option that would tell.
#include <stdio.h>

#include "parclip/paren_filter.h"

int main() {
  const parclip::filter_kernel chosen = parclip::best_kernel();
  for (const parclip::named_kernel& kernel : parclip::supported_kernels()) {
    if (kernel.run == chosen) return puts(kernel.name) < 0 ? 1 : 0;
  }
  fprintf(stderr, "parclip_kernel_name: the chosen kernel is not among the supported ones\n");
  return 1;
}

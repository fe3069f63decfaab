// SPDX-License-Identifier: MIT
// parclip_kernel_name [--all]: prints the name of the kernel that the
// programs use on this CPU, so that bench/run.sh can say which one it
// measured and judge the figures by what that kernel is meant to reach; the
// programs themselves take no option that would tell.  With --all, every
// kernel this CPU runs, one a line, the reference first and the chosen one
// last, which is how .ci/run checks the choice on emulated CPUs.
#include <stdio.h>
#include <string.h>

#include <span>

#include "parclip/paren_filter.h"

int main(int argc, char** argv) {
  const bool all = argc == 2 && strcmp(argv[1], "--all") == 0;
  if (argc > 2 || (argc == 2 && !all)) {
    fputs("usage: parclip_kernel_name [--all]\n", stderr);
    return 2;
  }
  // The chosen kernel is the last of them.
  const std::span<const parclip::named_kernel> kernels = parclip::supported_kernels();
  for (const parclip::named_kernel& kernel : all ? kernels : kernels.last(1)) puts(kernel.name);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("parclip_kernel_name: write error");
    return 1;
  }
  return 0;
}

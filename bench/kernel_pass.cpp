// SPDX-License-Identifier: MIT
// parclip_kernel_pass KERNEL: filters standard input with the named kernel,
// 128 KiB at a time in place, as parclip_stdin does after each read(), and
// writes nothing.  For counting the instructions a kernel takes under an
// emulator (bench/count_instructions.sh), where time means nothing.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "parclip/paren_filter.h"

namespace {

parclip::filter_kernel kernel_named(const char* name) {
  for (const parclip::named_kernel& k : parclip::supported_kernels()) {
    if (std::strcmp(k.name, name) == 0) return k.run;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const parclip::filter_kernel kernel = argc == 2 ? kernel_named(argv[1]) : nullptr;
  if (kernel == nullptr) {
    std::fputs("usage: parclip_kernel_pass KERNEL < text (a kernel this CPU runs)\n", stderr);
    return 2;
  }
  static unsigned char buffer[128 * 1024];
  parclip::filter_state state;
  unsigned long long kept = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      std::perror("read");
      return 1;
    }
    if (got == 0) break;
    kept += kernel(state, {buffer, static_cast<std::size_t>(got)}, buffer).kept;
  }
  std::printf("%llu bytes kept\n", kept);
  return 0;
}

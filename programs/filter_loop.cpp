// SPDX-License-Identifier: MIT
#include "filter_loop.h"

#include <unistd.h>

#include <algorithm>

#include "stream_io.h"

namespace parclip {

// The caller's state carries the machine across the cuts between pieces; scratch must not be
// empty, or take stays 0 and the loop never ends.
void filter_to_stdout(const char* program, filter_kernel kernel, filter_state& state,
                      std::span<const unsigned char> input,
                      std::span<unsigned char> scratch) noexcept {
  while (!input.empty()) {
    const std::size_t take = std::min(input.size(), scratch.size());
    const block_result result = kernel(state, input.first(take), scratch.data());
    write_all_or_exit(program, STDOUT_FILENO, scratch.first(result.kept));
    // Tested after the write, so bytes kept before the error still go out.
    if (result.state_error) exit_state_machine_error();
    input = input.subspan(take);
  }
}

}  // namespace parclip

// SPDX-License-Identifier: MIT
// The loop both programs filter with: a span of input through the kernel, in
// pieces of the scratch buffer's size, each piece's kept bytes written out
// before the next is filtered.
#pragma once

#include <span>

#include "parclip/paren_filter.h"

namespace parclip {

// Filters `input` with `kernel` and writes the kept bytes to standard output
// through `scratch`, which need not be as large as the input, or may be the
// input itself (filtering in place).
void filter_to_stdout(const char* program, filter_kernel kernel, filter_state& state,
                      std::span<const unsigned char> input,
                      std::span<unsigned char> scratch) noexcept;

}  // namespace parclip

// SPDX-License-Identifier: MIT
// The byte-at-a-time filter that every faster path is held against:
// filter_step(), the definition itself, one byte after another.  The tests
// of the kernels, of filter_step(), of the C interface and of the programs
// and the fuzzer all take their expected output from here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "parclip/paren_filter.h"

namespace parclip::oracle {

// Feeds `size` bytes from `input` to filter_step() from `state`, appending
// each byte it keeps to `kept`.  Returns false at the first byte it rejects
// (an invalid state, which no later byte changes), true otherwise.
template <class Bytes>
bool filter_by_steps(const unsigned char* input, std::size_t size, filter_state& state,
                     Bytes& kept) {
  for (std::size_t i = 0; i < size; ++i) {
    const step_result step = filter_step(state, input[i]);
    if (step == state_error) return false;
    if (step == keep_byte) kept.push_back(static_cast<typename Bytes::value_type>(input[i]));
  }
  return true;
}

// The bytes of `input` the filter keeps, from `state` on; `state` is left
// as the last byte leaves it.
inline std::string filtered(std::string_view input, filter_state& state) {
  std::string kept;
  filter_by_steps(reinterpret_cast<const unsigned char*>(input.data()), input.size(), state, kept);
  return kept;
}

inline std::string filtered(std::string_view input) {
  filter_state state;
  return filtered(input, state);
}

}  // namespace parclip::oracle

// SPDX-License-Identifier: MIT
#include "parclip/paren_filter.h"

namespace parclip {

// Steps the machine byte by byte and packs the kept bytes; the write index never passes the read
// index, so output may be the input itself.
block_result filter_block_reference(filter_state& state, std::span<const unsigned char> input,
                                    unsigned char* output) noexcept {
  block_result result;
  for (const unsigned char byte : input) {
    switch (filter_step(state, byte)) {
      case keep_byte:
        output[result.kept++] = byte;
        break;
      case skip_byte:
        break;
      case state_error:
        result.state_error = true;
        return result;
    }
  }
  return result;
}

}  // namespace parclip

// SPDX-License-Identifier: MIT
// Finding a kernel by its name, for the bench programs that take one.
#pragma once

#include <string.h>

#include "parclip/paren_filter.h"

namespace parclip {

// The kernel of that name among those this CPU runs, or nullptr.
inline filter_kernel supported_kernel_named(const char* name) noexcept {
  for (const named_kernel& kernel : supported_kernels()) {
    if (strcmp(kernel.name, name) == 0) return kernel.run;
  }
  return nullptr;
}

}  // namespace parclip

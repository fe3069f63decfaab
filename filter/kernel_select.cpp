#include <atomic>

#include "kernels.h"
#include "parclip/paren_filter.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace parclip {
namespace {

// Fastest last; a prefix of this list is what the CPU supports.
constexpr named_kernel all_kernels[] = {
    {"reference", filter_block_reference},
    {"portable", filter_block_portable},
};

std::size_t supported_count() noexcept {
  return std::size(all_kernels);
}

}  // namespace

std::span<const named_kernel> supported_kernels() noexcept {
  static const std::size_t count = supported_count();
  return {all_kernels, count};
}

filter_kernel best_kernel() noexcept { return supported_kernels().back().run; }

block_result filter_block(filter_state& state, std::span<const unsigned char> input,
                          unsigned char* output) noexcept {
  // Relaxed is enough: every thread that races here stores the same pointer.
  static std::atomic<filter_kernel> chosen{nullptr};
  filter_kernel kernel = chosen.load(std::memory_order_relaxed);
  if (kernel == nullptr) {
    kernel = best_kernel();
    chosen.store(kernel, std::memory_order_relaxed);
  }
  return kernel(state, input, output);
}

}  // namespace parclip

#include <atomic>

#include "parclip/paren_filter.h"

namespace parclip {
namespace {

constexpr named_kernel all_kernels[] = {
    {"reference", filter_block_reference},
};

}  // namespace

std::span<const named_kernel> supported_kernels() noexcept { return all_kernels; }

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

// SPDX-License-Identifier: MIT
#include <atomic>

#include "kernels.h"
#include "parclip/paren_filter.h"

#if defined(__x86_64__)
#include <cpuid.h>

#include "x86_features.h"
#endif

namespace parclip {
namespace {

// Fastest last; a prefix of this list is what the CPU supports.
constexpr named_kernel all_kernels[] = {
    {"reference", filter_block_reference},  // filter_step() byte by byte
    {"portable", filter_block_portable},    // 64-bit words, on every CPU
#if defined(__x86_64__)
    {"avx2", filter_block_avx2},      // AVX2, BMI1/2, PCLMUL, POPCNT
    {"avx512", filter_block_avx512},  // and AVX512BW, AVX512VBMI(2), GFNI, VPCLMULQDQ
#endif
#if defined(__aarch64__)
    {"neon", filter_block_neon},  // Advanced SIMD
#endif
};

#if defined(__x86_64__)
detail::x86_features read_x86_features() noexcept {
  detail::x86_features f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.leaf1_ecx = ecx;
  if ((ecx & detail::cpuid_bit::osxsave) != 0) {
    unsigned xcr0_high = 0;
    __asm__("xgetbv" : "=a"(f.xcr0), "=d"(xcr0_high) : "c"(0));
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    f.leaf7_ebx = ebx;
    f.leaf7_ecx = ecx;
  }
  return f;
}
#endif

std::size_t supported_count() noexcept {
  std::size_t count = 2;  // the reference and the portable kernel run everywhere
#if defined(__x86_64__)
  // Each x86 kernel needs everything the one before it needs, which keeps
  // the count a prefix of the list.
  const detail::x86_features features = read_x86_features();
  count += detail::runs_avx2_kernel(features) ? 1 : 0;
  count += detail::runs_avx512_kernel(features) ? 1 : 0;
#endif
#if defined(__aarch64__)
  count += 1;  // Advanced SIMD is part of the base architecture
#endif
  return count;
}

}  // namespace

std::span<const named_kernel> supported_kernels() noexcept {
  // Worked out once.  An atomic rather than a static initialised by a call,
  // whose guard would make every program load the C++ runtime at start;
  // threads that race here store the same value.
  static std::atomic<std::size_t> count{0};
  std::size_t known = count.load(std::memory_order_relaxed);
  if (known == 0) {
    known = supported_count();
    count.store(known, std::memory_order_relaxed);
  }
  return {all_kernels, known};
}

filter_kernel best_kernel() noexcept {
  return supported_kernels().back().run;
}

}  // namespace parclip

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
#if defined(__x86_64__)
    {"avx2", filter_block_avx2},
#endif
#if defined(__aarch64__)
    {"neon", filter_block_neon},
#endif
};

#if defined(__x86_64__)
bool cpu_runs_avx2_kernel() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned leaf1_needs = bit_OSXSAVE | bit_AVX | bit_PCLMUL | bit_POPCNT;
  if ((ecx & leaf1_needs) != leaf1_needs) return false;
  // The CPU may have AVX2 while the OS does not save the YMM registers on a
  // context switch: XCR0 must enable both the SSE (bit 1) and AVX (bit 2) state.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6) != 0x6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned leaf7_needs = bit_AVX2 | bit_BMI | bit_BMI2;
  return (ebx & leaf7_needs) == leaf7_needs;
}
#endif

std::size_t supported_count() noexcept {
#if defined(__x86_64__)
  if (!cpu_runs_avx2_kernel()) return std::size(all_kernels) - 1;
#endif
  return std::size(all_kernels);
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

// supported_kernels() works the choice out once, so this costs a load.
block_result filter_block(filter_state& state, std::span<const unsigned char> input,
                          unsigned char* output) noexcept {
  return best_kernel()(state, input, output);
}

}  // namespace parclip

// SPDX-License-Identifier: MIT
// Which x86-64 kernels a CPU can run, decided from what CPUID and XGETBV
// report and nothing else, so that a test can hand it any CPU it likes.
// kernel_select.cpp reads the real values.
#pragma once

namespace parclip::detail {

// What CPUID and XGETBV report, as far as the kernels need it.
struct x86_features {
  unsigned leaf1_ecx = 0;
  unsigned leaf7_ebx = 0;  // leaf 7, subleaf 0
  unsigned leaf7_ecx = 0;
  unsigned xcr0 = 0;  // the state the OS saves on a context switch; 0 without OSXSAVE
};

// The bits, as the vendors' manuals number them.
namespace cpuid_bit {
inline constexpr unsigned pclmulqdq = 1u << 1;  // leaf 1, ECX
inline constexpr unsigned popcnt = 1u << 23;
inline constexpr unsigned osxsave = 1u << 27;
inline constexpr unsigned avx = 1u << 28;
inline constexpr unsigned bmi1 = 1u << 3;  // leaf 7, EBX
inline constexpr unsigned avx2 = 1u << 5;
inline constexpr unsigned bmi2 = 1u << 8;
inline constexpr unsigned avx512f = 1u << 16;
inline constexpr unsigned avx512bw = 1u << 30;
inline constexpr unsigned avx512vbmi = 1u << 1;  // leaf 7, ECX
inline constexpr unsigned avx512vbmi2 = 1u << 6;
inline constexpr unsigned gfni = 1u << 8;
inline constexpr unsigned vpclmulqdq = 1u << 10;
}  // namespace cpuid_bit

namespace xcr0_bit {
inline constexpr unsigned sse = 1u << 1;
inline constexpr unsigned avx = 1u << 2;
inline constexpr unsigned opmask = 1u << 5;
inline constexpr unsigned zmm_hi256 = 1u << 6;  // the upper halves of ZMM0-15
inline constexpr unsigned hi16_zmm = 1u << 7;   // ZMM16-31
}  // namespace xcr0_bit

constexpr bool has_all(unsigned bits, unsigned wanted) noexcept {
  return (bits & wanted) == wanted;
}

// The CPU may have the instructions while the OS does not save the registers
// they use: XCR0 must enable the SSE and AVX state.
constexpr bool runs_avx2_kernel(const x86_features& f) noexcept {
  using namespace cpuid_bit;
  return has_all(f.leaf1_ecx, osxsave | avx | pclmulqdq | popcnt) &&
         has_all(f.xcr0, xcr0_bit::sse | xcr0_bit::avx) && has_all(f.leaf7_ebx, avx2 | bmi1 | bmi2);
}

// Besides the AVX2 kernel's needs, XCR0 must enable the opmask registers and
// the whole of the ZMM registers.
constexpr bool runs_avx512_kernel(const x86_features& f) noexcept {
  using namespace cpuid_bit;
  return runs_avx2_kernel(f) &&
         has_all(f.xcr0, xcr0_bit::opmask | xcr0_bit::zmm_hi256 | xcr0_bit::hi16_zmm) &&
         has_all(f.leaf7_ebx, avx512f | avx512bw) &&
         has_all(f.leaf7_ecx, avx512vbmi | avx512vbmi2 | gfni | vpclmulqdq);
}

}  // namespace parclip::detail

// SPDX-License-Identifier: MIT
// The block kernels besides the reference.  Each has the filter_kernel
// contract of paren_filter.h; callers reach them through supported_kernels(),
// which offers a kernel only where the CPU can run it.
#pragma once

#include "parclip/paren_filter.h"

namespace parclip {

// 64-bit integer arithmetic only; runs everywhere.
block_result filter_block_portable(filter_state& state, std::span<const unsigned char> input,
                                   unsigned char* output) noexcept;

#if defined(__x86_64__)
// Needs AVX2, BMI1, BMI2, PCLMUL and POPCNT, and an OS that saves YMM state.
block_result filter_block_avx2(filter_state& state, std::span<const unsigned char> input,
                               unsigned char* output) noexcept;

// Needs AVX512F, AVX512BW, AVX512VBMI, AVX512VBMI2, GFNI, VPCLMULQDQ, BMI1,
// BMI2, PCLMUL and POPCNT, and an OS that saves the opmask and ZMM state.
block_result filter_block_avx512(filter_state& state, std::span<const unsigned char> input,
                                 unsigned char* output) noexcept;
#endif

#if defined(__aarch64__)
// Advanced SIMD, which every aarch64 CPU has.
block_result filter_block_neon(filter_state& state, std::span<const unsigned char> input,
                               unsigned char* output) noexcept;
#endif

}  // namespace parclip

// SPDX-License-Identifier: MIT
// The choice of the x86-64 kernels from made-up CPUID and XCR0 values: CPUs
// and systems that no machine here, and no emulator, can be.
#include "x86_features.h"

#include <gtest/gtest.h>

namespace parclip::detail {
namespace {

// The bits by their numbers in the vendors' manuals, apart from the names
// the library gives them, so that a wrong bit there shows.
struct feature_bit {
  const char* name;
  unsigned x86_features::*word;
  unsigned bit;
};

constexpr feature_bit avx2_needs[] = {
    {"pclmulqdq", &x86_features::leaf1_ecx, 1}, {"popcnt", &x86_features::leaf1_ecx, 23},
    {"osxsave", &x86_features::leaf1_ecx, 27},  {"avx", &x86_features::leaf1_ecx, 28},
    {"bmi1", &x86_features::leaf7_ebx, 3},      {"avx2", &x86_features::leaf7_ebx, 5},
    {"bmi2", &x86_features::leaf7_ebx, 8},      {"XCR0 SSE state", &x86_features::xcr0, 1},
    {"XCR0 AVX state", &x86_features::xcr0, 2},
};

constexpr feature_bit avx512_needs[] = {
    {"avx512f", &x86_features::leaf7_ebx, 16},
    {"avx512bw", &x86_features::leaf7_ebx, 30},
    {"avx512vbmi", &x86_features::leaf7_ecx, 1},
    {"avx512vbmi2", &x86_features::leaf7_ecx, 6},
    {"gfni", &x86_features::leaf7_ecx, 8},
    {"vpclmulqdq", &x86_features::leaf7_ecx, 10},
    {"XCR0 opmask state", &x86_features::xcr0, 5},
    {"XCR0 ZMM0-15 upper halves", &x86_features::xcr0, 6},
    {"XCR0 ZMM16-31", &x86_features::xcr0, 7},
};

x86_features with(x86_features f, const feature_bit& b) {
  f.*b.word |= 1u << b.bit;
  return f;
}

x86_features without(x86_features f, const feature_bit& b) {
  f.*b.word &= ~(1u << b.bit);
  return f;
}

// Exactly what the AVX2 kernel needs, and then what the AVX-512 one needs too.
x86_features avx2_cpu() {
  x86_features f;
  for (const feature_bit& b : avx2_needs) f = with(f, b);
  return f;
}

x86_features avx512_cpu() {
  x86_features f = avx2_cpu();
  for (const feature_bit& b : avx512_needs) f = with(f, b);
  return f;
}

// Every bit set, so that a bit the choice does not look at cannot stand in
// for one it should.
constexpr x86_features everything{~0u, ~0u, ~0u, ~0u};

TEST(X86Features, TheAvx2KernelNeedsEachOfItsFeatures) {
  EXPECT_TRUE(runs_avx2_kernel(avx2_cpu()));
  EXPECT_FALSE(runs_avx512_kernel(avx2_cpu()));
  for (const feature_bit& b : avx2_needs) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(runs_avx2_kernel(without(avx2_cpu(), b)));
    EXPECT_FALSE(runs_avx2_kernel(without(everything, b)));
    EXPECT_FALSE(runs_avx512_kernel(without(everything, b)));
  }
}

TEST(X86Features, TheAvx512KernelNeedsEachOfItsFeatures) {
  EXPECT_TRUE(runs_avx512_kernel(avx512_cpu()));
  EXPECT_TRUE(runs_avx512_kernel(everything));
  for (const feature_bit& b : avx512_needs) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(runs_avx512_kernel(without(avx512_cpu(), b)));
    EXPECT_FALSE(runs_avx512_kernel(without(everything, b)));
    // What only the AVX-512 kernel needs leaves the AVX2 kernel alone.
    EXPECT_TRUE(runs_avx2_kernel(without(avx512_cpu(), b)));
  }
}

// A CPU with AVX but no leaf 7 features at all, on a system that saves the
// x87, SSE and AVX state.
TEST(X86Features, ASandyBridgeRunsNeither) {
  x86_features sandy_bridge;
  sandy_bridge.leaf1_ecx = (1u << 1) | (1u << 23) | (1u << 27) | (1u << 28);
  sandy_bridge.xcr0 = 0x7;
  EXPECT_FALSE(runs_avx2_kernel(sandy_bridge));
  EXPECT_FALSE(runs_avx512_kernel(sandy_bridge));
}

// The instructions with no OS support for their registers: OSXSAVE clear,
// where the library reads no XCR0 and leaves it 0.
TEST(X86Features, WithoutTheStateSavedNeitherRuns) {
  x86_features no_xsave = avx512_cpu();
  no_xsave.leaf1_ecx &= ~(1u << 27);
  no_xsave.xcr0 = 0;
  EXPECT_FALSE(runs_avx2_kernel(no_xsave));
  EXPECT_FALSE(runs_avx512_kernel(no_xsave));
  EXPECT_FALSE(runs_avx2_kernel(x86_features{}));
}

}  // namespace
}  // namespace parclip::detail

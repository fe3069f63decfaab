// SPDX-License-Identifier: MIT
// The block kernel for x86-64 CPUs with AVX2, BMI1/2, PCLMUL and POPCNT:
// byte classes by vector compares, the comma parity by one carry-less
// multiply, the decision taken by judge_block() as in the other kernels and
// the kept bytes packed eight at a time with byte shuffles from a table.
//
// Everything between the target region's push and pop is compiled for those
// instructions, and only that; the rest of the file, and everything it
// shares with other files, is built for the baseline CPU, so nothing here can
// run on a CPU that lacks them unless kernel_select.cpp has checked that it
// has them.  No PDEP or PEXT: some CPUs that report BMI2 run them in
// microcode.
#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "block_masks.h"
#include "kernels.h"
#include "target_region.h"

PARCLIP_TARGET_PUSH("avx2,bmi,bmi2,pclmul,popcnt")

namespace parclip {
namespace {

#include "block_walk.h"

using detail::block_bytes;

// For each set of kept bytes in a group of eight, the byte shuffle that packs
// them to the front: entry m lists the positions of the set bits of m, then
// 0x80, which makes the shuffle write a zero.  The entries from 256 on are
// for the upper group of sixteen bytes, whose positions start at 8; one table
// for both groups takes one base address, in a loop short of registers.  A
// table of sixteen-byte entries by sixteen bits would be a megabyte, most of
// whose pages a long text comes to touch.
constexpr std::array<std::uint64_t, 512> packing_table() {
  std::array<std::uint64_t, 512> table{};
  for (unsigned index = 0; index < 512; ++index) {
    const unsigned mask = index & 0xFF;
    const unsigned first_position = index < 256 ? 0 : 8;
    std::uint64_t entry = 0;
    unsigned slot = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit) & 1) entry |= std::uint64_t{first_position + bit} << (8 * slot++);
    }
    for (; slot < 8; ++slot) entry |= std::uint64_t{0x80} << (8 * slot);
    table[index] = entry;
  }
  return table;
}

constexpr auto packing = packing_table();

constexpr auto spaces = detail::space_by_low_bits_in_lanes<2>();

struct avx2_block {
  __m256i low;   // bytes 0 to 31
  __m256i high;  // bytes 32 to 63
};

inline std::uint64_t bits_of(__m256i low_flags, __m256i high_flags) {
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_flags));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(high_flags));
  return low | (std::uint64_t{high} << 32);
}

// A vector of 32 copies of `value`.  The empty asm hides that it is a
// constant: GCC otherwise builds each such constant afresh, with three
// instructions, every time a block with a parenthesis uses it, where an
// opaque value it keeps in a register across the loop.
inline __m256i splat(char value) {
  __m256i copies = _mm256_set1_epi8(value);
  asm("" : "+x"(copies));
  return copies;
}

inline std::uint64_t bytes_equal(const avx2_block& b, char value) {
  const __m256i wanted = splat(value);
  return bits_of(_mm256_cmpeq_epi8(b.low, wanted), _mm256_cmpeq_epi8(b.high, wanted));
}

// A byte is whitespace when it equals its entry in `spaces`, by its low four
// bits (block_masks.h checks that this tells every byte right).
inline __m256i space_flags(__m256i bytes) {
  const __m256i table = _mm256_load_si256(reinterpret_cast<const __m256i*>(spaces.entry));
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}

inline std::uint64_t spaces_of(const avx2_block& b) {
  return bits_of(space_flags(b.low), space_flags(b.high));
}

// Multiplying by all ones without carries makes bit i the xor of bits 0 to
// i.  The two halves' masks go to the vector register as they come: inserting
// the upper one there takes one step less, on the longest path in a block,
// than joining the two with a shift and an or first.  The all-ones factor
// comes through splat(), so that it stays in a register.
inline std::uint64_t prefix_parity_of_halves(std::uint32_t low, std::uint32_t high) {
  const __m128i commas =
      _mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(low)), static_cast<int>(high), 1);
  const __m128i all_ones = _mm256_castsi256_si128(splat(-1));
  const __m128i product = _mm_clmulepi64_si128(commas, all_ones, 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// Packs the kept bytes of sixteen and stores them at `out`, as two stores of
// eight bytes of which only the kept ones count.  A store starts no later
// than its group's own offset from the start of the block, so it ends no
// later than the group does.  The next group's position is counted from
// `out` with one count of all sixteen, not from the second store's, so that
// the output position takes one addition per group on its way through the
// block, not two.
inline unsigned char* write_kept_sixteen(__m128i bytes, unsigned kept, unsigned char* out) {
  const unsigned low = kept & 0xFF;
  const unsigned high = kept >> 8;
  const __m128i shuffle = _mm_set_epi64x(static_cast<long long>(packing[256 + high]),
                                         static_cast<long long>(packing[low]));
  const __m128i packed = _mm_shuffle_epi8(bytes, shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + count_ones(low)), _mm_castsi128_ps(packed));
  return out + count_ones(kept);
}

// "(" and ")" differ only in bit 0, and no other byte gives ")" when that
// bit is set.
inline std::uint64_t parentheses_of(const avx2_block& b) {
  const __m256i bit0 = _mm256_set1_epi8(1);
  const __m256i closer = _mm256_set1_epi8(')');
  return bits_of(_mm256_cmpeq_epi8(_mm256_or_si256(b.low, bit0), closer),
                 _mm256_cmpeq_epi8(_mm256_or_si256(b.high, bit0), closer));
}

// A block and its parentheses, from one load.
struct loaded_block {
  avx2_block bytes;
  std::uint64_t parens;
};

struct avx2_ops {
  using block = avx2_block;
  // The upper 32 bytes of a block: the run of separators at its end nearly
  // always lies within them.  They are kept in a register rather than read
  // back from the output, where their load would wait for the output
  // position and so lengthen the chain from block to block; the whole block
  // in registers costs more registers than the loop has to spare.
  using text_tail = __m256i;

  // The empty asm makes the loaded registers the only copy of the block
  // the compiler knows: without it, short of registers, it may read a
  // block's bytes from the input again rather than keep them, and a text
  // that changes while it is read would be decided from one reading and
  // written from another.
  static block load(const unsigned char* bytes) {
    block b{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32))};
    asm("" : "+x"(b.low), "+x"(b.high));
    return b;
  }

  static std::uint64_t parentheses(const block& b) { return parentheses_of(b); }

  // The commas first: their parity, through the multiplier, is the longest
  // path in the block, and the compiler issues the work in this order.  The
  // "(" are found with a compare and the ")" are the rest of `parens`, which
  // is ready long before: one integer operation in place of two compares,
  // two mask moves and their join.
  [[gnu::always_inline]] static classified_block classify(const block& b, std::uint64_t parens) {
    const __m256i comma = splat(',');
    const __m256i low_commas = _mm256_cmpeq_epi8(b.low, comma);
    const __m256i high_commas = _mm256_cmpeq_epi8(b.high, comma);
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_commas));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(high_commas));
    const std::uint64_t commas = low | (std::uint64_t{high} << 32);
    const std::uint64_t separators = bits_of(_mm256_or_si256(low_commas, space_flags(b.low)),
                                             _mm256_or_si256(high_commas, space_flags(b.high)));
    const std::uint64_t parity = prefix_parity_of_halves(low, high);
    const std::uint64_t opens = bytes_equal(b, '(');
    return {{opens, parens ^ opens, commas, separators}, parity};
  }

  static text_tail tail_of(const block& b) { return b.high; }

  static detail::separator_tail trailing_separators(text_tail half) {
    const __m256i comma_flags = _mm256_cmpeq_epi8(half, splat(','));
    const auto commas = static_cast<std::uint32_t>(_mm256_movemask_epi8(comma_flags));
    const auto text = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(comma_flags, space_flags(half))));
    // The commas above the highest text byte, and none when all 32 are
    // separators; the shift is done in 64 bits so that it stays defined when
    // the last byte is text (a shift by 32).
    const std::uint64_t run_commas =
        std::uint64_t{commas} >> (32 - static_cast<unsigned>(std::countl_zero(text)));
    return {text == 0 ? 1u : 0u, static_cast<std::uint64_t>(std::popcount(run_commas) & 1)};
  }

  static detail::separator_tail block_trailing_separators(const block& b) {
    return detail::trailing_separators(bytes_equal(b, ','), spaces_of(b));
  }

  static unsigned char* write_all(const block& b, unsigned char* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b.low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b.high);
    return out + block_bytes;
  }

  // Stores go up to 64 bytes past `out`; the bytes past the kept ones are
  // left undefined.  When `out` is at or before the block's own input, they
  // stay within the block: in place they overwrite only bytes already loaded.
  // There is no shortcut for a block kept or dropped whole: blocks with
  // parentheses are seldom either, and the branch costs more than it saves.
  // The upper half starts from its own count and the next block from the
  // count of the whole, so that the output position, which the next block's
  // stores wait for, takes one addition per block.
  [[gnu::always_inline]] static unsigned char* write_kept(const block& b, std::uint64_t kept,
                                                          unsigned char* out) {
    unsigned char* const second =
        write_kept_sixteen(_mm256_castsi256_si128(b.low), kept & 0xFFFF, out);
    write_kept_sixteen(_mm256_extracti128_si256(b.low, 1), (kept >> 16) & 0xFFFF, second);
    unsigned char* const upper = out + count_ones(static_cast<std::uint32_t>(kept));
    unsigned char* const fourth =
        write_kept_sixteen(_mm256_castsi256_si128(b.high), (kept >> 32) & 0xFFFF, upper);
    write_kept_sixteen(_mm256_extracti128_si256(b.high, 1), kept >> 48, fourth);
    return out + count_ones(kept);
  }

  static loaded_block load_with_parentheses(const unsigned char* input) {
    const block b = load(input);
    return {b, parentheses_of(b)};
  }

  // The block `ahead` blocks after `input`, or one of zeros, which is text,
  // past `end`, where there is nothing to load.
  static loaded_block load_ahead(const unsigned char* input, const unsigned char* end,
                                 std::size_t ahead) {
    if (static_cast<std::size_t>(end - input) <= ahead * block_bytes) {
      return {{_mm256_setzero_si256(), _mm256_setzero_si256()}, 0};
    }
    return load_with_parentheses(input + ahead * block_bytes);
  }

  // The parentheses of each block are found three blocks ahead, so that
  // their uops come well before the ones of the block before it, whose long
  // chain would otherwise hold them up, and the branch on them, which in
  // prose goes either way at random, is settled early when it goes wrong.
  // Each block is loaded once and travels with its mask, so the bytes it is
  // decided from are the bytes it writes.  The last three blocks have nothing
  // three blocks ahead; they are a loop of their own so that the main loop
  // needs no test for it.
  [[gnu::always_inline]] static void walk_blocks(block_walk<avx2_ops>& walk,
                                                 const unsigned char* input,
                                                 const unsigned char* end) {
    loaded_block next_0 = load_with_parentheses(input);
    loaded_block next_1 = load_ahead(input, end, 1);
    loaded_block next_2 = load_ahead(input, end, 2);
    const std::size_t blocks = static_cast<std::size_t>(end - input) / block_bytes;
    const unsigned char* const last = blocks > 3 ? end - 3 * block_bytes : input;
    for (; input != last; input += block_bytes) {
      // A text mapped from a file comes from memory, not from a buffer that
      // read() has just filled, and the hardware fetches ahead only within a
      // 4 KiB page, so each new page would start with a wait.
      _mm_prefetch(reinterpret_cast<const char*>(input + 8192), _MM_HINT_T0);
      const loaded_block next_3 = load_with_parentheses(input + 3 * block_bytes);
      walk.take(input, next_0.bytes, next_0.parens);
      next_0 = next_1;
      next_1 = next_2;
      next_2 = next_3;
    }
    for (; input != end; input += block_bytes) {
      walk.take(input, next_0.bytes, next_0.parens);
      next_0 = next_1;
      next_1 = next_2;
    }
  }
};

}  // namespace
}  // namespace parclip

PARCLIP_TARGET_POP()

namespace parclip {

block_result filter_block_avx2(filter_state& state, std::span<const unsigned char> input,
                               unsigned char* output) noexcept {
  return filter_with<avx2_ops>(state, input, output);
}

}  // namespace parclip

#endif  // __x86_64__

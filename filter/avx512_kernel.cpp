// SPDX-License-Identifier: MIT
// The block kernel for x86-64 CPUs with AVX512BW and AVX512VBMI2: a block is
// one 64-byte register, its byte classes come out of compares as masks of
// one bit a byte, the comma parity comes from one carry-less multiply, the
// decision is judge_block()'s as in the other kernels, and the kept bytes
// are packed with one byte compress.
//
// Only the functions marked PARCLIP_AVX512_CODE use those instructions; the
// rest of the file, and everything it shares with other files, is built for
// the baseline CPU, so nothing here runs on a CPU that lacks them unless
// kernel_select.cpp has checked that it has them.
//
// Each block is loaded once, and its kept bytes are written from that same
// register, so a text that changes while it is read (a shared mapping that
// another process writes) still gives the filter of one reading of it.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "block_masks.h"
#include "kernels.h"

#define PARCLIP_AVX512_CODE \
  __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,pclmul,popcnt")))

namespace parclip {
namespace {

using detail::block_bytes;

// An opaque copy of a constant.  The empty asm hides that it is one: GCC
// otherwise builds such a constant afresh in every block that uses it,
// where an opaque value stays in a register across the loop.
PARCLIP_AVX512_CODE inline __m512i opaque(__m512i value) {
  asm("" : "+v"(value));
  return value;
}

PARCLIP_AVX512_CODE inline __m512i splat(char value) {
  return opaque(_mm512_set1_epi8(value));
}

PARCLIP_AVX512_CODE inline std::uint64_t bytes_equal(__m512i block, char value) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(block, splat(value)));
}

// A byte is whitespace when it equals the entry for its low four bits: that
// entry is the one whitespace byte with those low bits, or zero, which no
// byte with those low bits equals.  The shuffle gives zero for bytes from
// 0x80 on, and those are not zero.
PARCLIP_AVX512_CODE inline __mmask64 space_mask(__m512i block) {
  // The table for each 16 bytes as four words, low byte first: ' ' at 0,
  // then '\t' '\n' '\v' at 9 to 11 and '\f' '\r' at 12 and 13.  (Built
  // with a broadcast, GCC 12 warns of an uninitialised value in its header.)
  const __m512i space_by_low_bits = opaque(_mm512_set4_epi32(0x0D0C, 0x0B0A0900, 0, 0x20));
  return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(space_by_low_bits, block), block);
}

PARCLIP_AVX512_CODE inline std::uint64_t spaces_of(__m512i block) {
  return _cvtmask64_u64(space_mask(block));
}

// Multiplying by all ones without carries makes bit i the xor of bits 0 to
// i.  The ladder of shifts and xors of prefix_parity() in its place, on the
// general registers that the decision keeps busy, was a quarter slower;
// the same ladder on mask registers took half as long again.
PARCLIP_AVX512_CODE inline std::uint64_t prefix_parity_of(std::uint64_t commas) {
  // Opaque as splat() is, and built apart: GCC 12 warns of an uninitialised
  // value in its header when a 128-bit part is taken of a 512-bit register.
  __m128i all_ones = _mm_set1_epi8(-1);
  asm("" : "+x"(all_ones));
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(commas)), all_ones, 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The number of set bits, without the clearing of the destination that GCC
// puts before every POPCNT against a false dependency that these CPUs do
// not have.
PARCLIP_AVX512_CODE inline std::uint64_t count_ones(std::uint64_t bits) {
  std::uint64_t count;
  asm("popcnt %1, %0" : "=r"(count) : "r"(bits));
  return count;
}

PARCLIP_AVX512_CODE inline detail::block_verdict judge(__m512i block,
                                                       const detail::block_state& state,
                                                       unsigned last) {
  // The commas first: their parity, through the multiplier, is the longest
  // path in the block.  The separators are joined as masks rather than on
  // the general registers, which the decision keeps busy (4%).
  const __mmask64 comma_mask = _mm512_cmpeq_epi8_mask(block, splat(','));
  const std::uint64_t commas = _cvtmask64_u64(comma_mask);
  const std::uint64_t parity = prefix_parity_of(commas);
  const std::uint64_t opens = bytes_equal(block, '(');
  const std::uint64_t separators = _cvtmask64_u64(_kor_mask64(comma_mask, space_mask(block)));
  return detail::judge_block({opens, bytes_equal(block, ')'), commas, separators}, parity, state,
                             last);
}

// Packs the kept bytes of `block` into a register and stores all 64 bytes
// at `out`; those past the kept ones are left undefined.  One store of the
// packed register was faster than compressing straight to memory.  When
// `out` is at or before the block's own input the store ends within the
// block, so in place it overwrites only bytes already loaded, and it stays
// within the output area, which has room for as many bytes as the input.
PARCLIP_AVX512_CODE inline unsigned char* write_kept(__m512i block, std::uint64_t kept,
                                                     unsigned char* out) {
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(_cvtu64_mask64(kept), block));
  return out + count_ones(kept);
}

// The state after `blocks` whole blocks without parentheses, entered outside
// parentheses (after a comma when `after_comma_before` is 1), when the last
// of them is all commas and whitespace, with an odd number of commas when
// `odd_commas`.  The blocks before it are read back from the output: outside
// or after a comma every byte is written, and in place their input may be
// overwritten already.
[[gnu::noinline]] PARCLIP_AVX512_CODE detail::block_state state_after_separator_blocks(
    std::uint64_t after_comma_before, bool odd_commas, std::size_t blocks,
    const unsigned char* written_end) {
  written_end -= block_bytes;
  for (; blocks > 1; --blocks) {
    written_end -= block_bytes;
    const __m512i block = _mm512_loadu_si512(written_end);
    const detail::separator_tail tail =
        detail::trailing_separators(bytes_equal(block, ','), spaces_of(block));
    odd_commas = odd_commas != tail.odd_commas;
    if (!tail.whole) return detail::outside_state(odd_commas);
  }
  return detail::outside_state(odd_commas != (after_comma_before != 0));
}

// The state after `blocks` blocks without parentheses (at least one);
// `before` is the state before them and `last_text` the last of them.
// Inside an expression those blocks change nothing; outside, only the run
// of separators at their end counts, which nearly always lies within the
// last block.  Outside, not_dropping is 1 and stays so, and inside
// after_comma is 0: so `outside` and `not_dropping` pass through and
// after_comma is the parity of the run's commas masked by `outside`, with
// no branch on `before`, which comes at the end of the previous block's
// long chain.
PARCLIP_AVX512_CODE inline detail::block_state state_after_text_blocks(
    const detail::block_state& before, std::size_t blocks, __m512i last_text,
    const unsigned char* written_end) {
  const detail::separator_tail tail =
      detail::trailing_separators(bytes_equal(last_text, ','), spaces_of(last_text));
  if (tail.whole) [[unlikely]] {
    if (before.outside == 0) return before;
    return state_after_separator_blocks(before.after_comma, tail.odd_commas, blocks, written_end);
  }
  const auto odd_commas = static_cast<std::uint64_t>(tail.odd_commas);
  return {before.outside, before.outside & odd_commas, before.not_dropping};
}

// Eight blocks, loaded once, and whether any of them holds a parenthesis.
// Groups of four were 4-10% slower on every text, of sixteen slower again,
// and of two a quarter slower on prose.
inline constexpr std::size_t group_blocks = 8;
inline constexpr std::size_t group_bytes = group_blocks * block_bytes;

struct block_group {
  __m512i blocks[group_blocks];
  bool parentheses;
};

// The test takes the blocks together: "(" and ")" are the bytes that differ
// from "(" at most in bit 0, and the least of the differences tells.  With
// a compare for each block and the masks joined, code and dense text were
// 5-10% slower.
PARCLIP_AVX512_CODE inline block_group load_group(const unsigned char* at) {
  block_group g;
  const __m512i open = splat('(');
  __m512i differences[group_blocks];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < group_blocks; ++i) {
    g.blocks[i] = _mm512_loadu_si512(at + i * block_bytes);
    differences[i] = _mm512_xor_si512(g.blocks[i], open);
  }
#pragma GCC unroll 8
  for (std::size_t width = 1; width < group_blocks; width *= 2) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i + width < group_blocks; i += 2 * width) {
      differences[i] = _mm512_min_epu8(differences[i], differences[i + width]);
    }
  }
  g.parentheses = _mm512_cmple_epu8_mask(differences[0], splat(1)) != 0;
  return g;
}

// Every block of a group with a parenthesis is judged, without a branch of
// its own: in prose the branch on each block went either way at random,
// and judging every block was faster (26 GB/s against 20), though only a
// quarter of them hold a parenthesis.  A group without one shares the fate
// of the state before it, and only a run of commas and whitespace at its
// end can leave the machine after a comma; that matters only to the next
// group judged, so the state is worked out there, once for the blocks from
// `text_from` on: `carried` is the state before them and `last_text` the
// last of them, kept in a register, so that the output is read back only
// when that block is all commas and whitespace.  On documentation, where
// most groups hold no parenthesis, the groups double the speed.
struct block_walk {
  detail::block_state carried;
  unsigned char* out;
  const unsigned char* text_from;
  __m512i last_text;

  [[gnu::always_inline]] PARCLIP_AVX512_CODE inline void judge_one(__m512i block) {
    const detail::block_verdict verdict = judge(block, carried, block_bytes - 1);
    carried = verdict.after;
    out = write_kept(block, verdict.kept, out);
  }

  [[gnu::always_inline]] PARCLIP_AVX512_CODE inline void take(const unsigned char* at,
                                                              const block_group& g) {
    if (!g.parentheses) {
      if (carried.not_dropping != 0) [[likely]] {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < group_blocks; ++i) {
          _mm512_storeu_si512(out + i * block_bytes, g.blocks[i]);
        }
        out += group_bytes;
      }
      last_text = g.blocks[group_blocks - 1];
      return;
    }
    settle_text_blocks(at);
    text_from = at + group_bytes;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < group_blocks; ++i) judge_one(g.blocks[i]);
  }

  // Brings `carried` up to `at`, past the blocks without parentheses since
  // the last block judged.
  [[gnu::always_inline]] PARCLIP_AVX512_CODE inline void settle_text_blocks(
      const unsigned char* at) {
    if (at == text_from) return;
    const auto blocks = static_cast<std::size_t>(at - text_from) / block_bytes;
    carried = state_after_text_blocks(carried, blocks, last_text, out);
    text_from = at;
  }
};

PARCLIP_AVX512_CODE unsigned char* filter_whole_blocks(filter_state& state,
                                                       const unsigned char* input,
                                                       std::size_t blocks, unsigned char* out) {
  // Unless there is a block, the state may be one that is not settled.
  if (blocks == 0) return out;
  block_walk walk{detail::block_state_of(state), out, input, _mm512_setzero_si512()};
  const unsigned char* const end = input + blocks * block_bytes;
  const unsigned char* const groups_end = input + blocks / group_blocks * group_bytes;
  if (input != groups_end) {
    // Each group is loaded and tested while the one before it is judged,
    // so that the branch on it is settled early when it goes wrong (tested
    // in its own step, prose was a fifth slower; two groups ahead, no
    // faster).  In place, a group's stores end within the group, which is
    // loaded already.
    block_group group = load_group(input);
    for (; input + group_bytes != groups_end; input += group_bytes) {
      // A text mapped from a file comes from memory, and the hardware
      // fetches ahead only within a 4 KiB page.  This kernel reads fast
      // enough that 2 KiB ahead into the second-level cache left it waiting:
      // 8 KiB ahead into the first took a quarter off parclip_stdin on
      // prose at rest.
      for (std::size_t line = 0; line < group_bytes; line += block_bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(input + 8192 + line), _MM_HINT_T0);
      }
      const block_group next = load_group(input + group_bytes);
      walk.take(input, group);
      group = next;
    }
    walk.take(input, group);
    input += group_bytes;
  }
  walk.settle_text_blocks(input);
  for (; input != end; input += block_bytes) {
    walk.judge_one(_mm512_loadu_si512(input));
  }
  state = detail::filter_state_of(walk.carried);
  return walk.out;
}

// The last, short block: the load and the store are masked to its `n`
// bytes, so neither goes past the input or the output area.  The bytes
// the load leaves out read as zero, which is text.
PARCLIP_AVX512_CODE unsigned char* filter_short_block(filter_state& state,
                                                      const unsigned char* input, std::size_t n,
                                                      unsigned char* out) {
  const std::uint64_t present = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
  const __m512i block = _mm512_maskz_loadu_epi8(_cvtu64_mask64(present), input);
  const detail::block_verdict verdict =
      judge(block, detail::block_state_of(state), static_cast<unsigned>(n - 1));
  state = detail::filter_state_of(verdict.after);
  const std::uint64_t kept = verdict.kept & present;
  const std::uint64_t count = count_ones(kept);
  const __m512i packed = _mm512_maskz_compress_epi8(_cvtu64_mask64(kept), block);
  _mm512_mask_storeu_epi8(out, _cvtu64_mask64(_bzhi_u64(~std::uint64_t{0}, count)), packed);
  return out + count;
}

}  // namespace

block_result filter_block_avx512(filter_state& state, std::span<const unsigned char> input,
                                 unsigned char* output) noexcept {
  return detail::filter_in_blocks<filter_whole_blocks, filter_short_block>(state, input, output);
}

}  // namespace parclip

#endif  // __x86_64__

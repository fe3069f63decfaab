// SPDX-License-Identifier: MIT
// The block kernel for aarch64: byte classes by vector compares, the masks
// narrowed from them by shift-and-insert, the decision taken by judge_block()
// as in the other kernels, the kept bytes packed with table lookups.  Advanced
// SIMD is part of the base architecture, so this runs on every aarch64 CPU.
//
// Each block is loaded once, by one LD4 that hands byte 4j + k of the block to
// lane j of register k.  Everything the kernel decides about the block and
// every byte it writes comes from those four registers, so when the input
// changes while it is read, the output is still the filter of one reading.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>
#include <bit>
#include <cstring>

#include "block_masks.h"
#include "kernels.h"

namespace parclip {
namespace {

using detail::block_bytes;

// A block as LD4 leaves it: lane j of part k is byte 4j + k.
using block = uint8x16x4_t;

inline block load_block(const unsigned char* bytes) {
  return vld4q_u8(bytes);
}

// ST4 puts the bytes back in their order: the whole block, unchanged.
inline unsigned char* write_all(const block& b, unsigned char* out) {
  vst4q_u8(out, b);
  return out + block_bytes;
}

// The flags (0xFF or 0) of the four parts as a mask with bit i for byte i.
// Each shift-and-insert keeps the top bits of its first operand and fills the
// rest from its second, so that after the first three, lane j holds in bits
// 7 to 4 the flags of parts 3 to 0, that is of bytes 4j + 3 to 4j.  The
// fourth copies that nibble into bits 3 to 0, and the narrowing shift by 4
// joins lanes 2m and 2m + 1 into byte m: bits 4j to 4j + 3, in byte order.
// Six instructions a mask, where the pairwise additions of bit weights take
// nine.
//
//   byte       0 1 2 3 4 5 6 7 ...
//   part       0 1 2 3 0 1 2 3
//   lane       0 0 0 0 1 1 1 1
//   mask bit   0 1 2 3 4 5 6 7
inline std::uint64_t bits_of(uint8x16_t part0, uint8x16_t part1, uint8x16_t part2,
                             uint8x16_t part3) {
  const uint8x16_t parts01 = vsriq_n_u8(part1, part0, 1);
  const uint8x16_t parts23 = vsriq_n_u8(part3, part2, 1);
  const uint8x16_t nibbles = vsriq_n_u8(parts23, parts01, 2);
  const uint8x16_t doubled = vsriq_n_u8(nibbles, nibbles, 4);
  const uint8x8_t joined = vshrn_n_u16(vreinterpretq_u16_u8(doubled), 4);
  return vget_lane_u64(vreinterpret_u64_u8(joined), 0);
}

inline std::uint64_t bytes_equal(const block& b, unsigned char value) {
  const uint8x16_t wanted = vdupq_n_u8(value);
  return bits_of(vceqq_u8(b.val[0], wanted), vceqq_u8(b.val[1], wanted), vceqq_u8(b.val[2], wanted),
                 vceqq_u8(b.val[3], wanted));
}

// "(" and ")" differ only in bit 0, and no other byte gives ")" when that
// bit is set.
inline std::uint64_t parentheses_of(const block& b) {
  const uint8x16_t bit0 = vdupq_n_u8(1);
  const uint8x16_t closer = vdupq_n_u8(')');
  return bits_of(
      vceqq_u8(vorrq_u8(b.val[0], bit0), closer), vceqq_u8(vorrq_u8(b.val[1], bit0), closer),
      vceqq_u8(vorrq_u8(b.val[2], bit0), closer), vceqq_u8(vorrq_u8(b.val[3], bit0), closer));
}

// A byte is whitespace when it equals its own entry in a table of the bytes 0
// to 47, which holds each whitespace byte at its own place, 1 at place 0 and
// 0 everywhere else.  A lookup gives 0 for a byte from 48 on, and no such
// byte is 0.  One lookup and one compare a part, where comparing with the
// space apart took two more.
inline uint8x16_t space_flags(uint8x16_t bytes, const uint8x16x3_t& spaces) {
  return vceqq_u8(vqtbl3q_u8(spaces, bytes), bytes);
}

constexpr std::array<unsigned char, 48> whitespace_table() {
  std::array<unsigned char, 48> table{};
  table[0] = 1;
  for (unsigned byte = 1; byte < table.size(); ++byte) {
    if (is_filter_space(static_cast<unsigned char>(byte)))
      table[byte] = static_cast<unsigned char>(byte);
  }
  return table;
}

constexpr auto whitespace = whitespace_table();

inline std::uint64_t spaces_of(const block& b) {
  const uint8x16x3_t spaces = vld1q_u8_x3(whitespace.data());
  return bits_of(space_flags(b.val[0], spaces), space_flags(b.val[1], spaces),
                 space_flags(b.val[2], spaces), space_flags(b.val[3], spaces));
}

// For each set of kept bytes in a group of eight, the table lookup that packs
// them to the front: entry m lists, for each set bit b of m, where LD4 put
// byte b of the first group, lane b / 4 of part b % 4, which is index
// 16 * (b % 4) + b / 4 of the four registers taken as one table of 64.  Byte
// 8g + b lies 2g further on, which is added to the entry for group g.  The
// slots past the kept bytes are never looked at.
constexpr std::array<std::uint64_t, 256> packing_table() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t entry = 0;
    unsigned slot = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit) & 1) entry |= std::uint64_t{16 * (bit % 4) + bit / 4} << (8 * slot++);
    }
    table[mask] = entry;
  }
  return table;
}

constexpr auto packing = packing_table();

// The packed kept bytes of groups 2h and 2h + 1, each in its half.
inline uint8x16_t pack_two_groups(const block& b, std::uint64_t kept, unsigned h) {
  const unsigned low = (kept >> (16 * h)) & 0xFF;
  const unsigned high = (kept >> (16 * h + 8)) & 0xFF;
  const uint8x16_t entries = vcombine_u8(vcreate_u8(packing[low]), vcreate_u8(packing[high]));
  const uint8x16_t group_starts = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(4 * h)),
                                              vdup_n_u8(static_cast<std::uint8_t>(4 * h + 2)));
  return vqtbl4q_u8(b, vaddq_u8(entries, group_starts));
}

// Writes the kept bytes of `b` to `out`, as eight stores of eight bytes of
// which only the kept ones count.  The store for group g starts at `out` plus
// the kept bytes of the groups before, at most 8g, so it ends no later than
// the group does: when `out` is at or before the block's own input, in place
// a store overwrites only bytes already loaded, and none goes past the block.
// The groups' offsets come from one count of the bits of each byte of `kept`
// and one multiply, whose byte g is the sum of the counts of bytes 0 to g.
inline unsigned char* write_kept(const block& b, std::uint64_t kept, unsigned char* out) {
  const std::uint64_t counts = vget_lane_u64(vreinterpret_u64_u8(vcnt_u8(vcreate_u8(kept))), 0);
  const std::uint64_t ends = counts * 0x0101010101010101;
  for (unsigned h = 0; h < 4; ++h) {
    const uint8x16_t packed = pack_two_groups(b, kept, h);
    const std::size_t low_at = h == 0 ? 0 : (ends >> (16 * h - 8)) & 0xFF;
    const std::size_t high_at = (ends >> (16 * h)) & 0xFF;
    vst1_u8(out + low_at, vget_low_u8(packed));
    vst1_u8(out + high_at, vget_high_u8(packed));
  }
  return out + (ends >> 56);
}

detail::block_verdict judge(const block& b, std::uint64_t parens, const detail::block_state& state,
                            unsigned last) {
  const std::uint64_t opens = bytes_equal(b, '(');
  const std::uint64_t commas = bytes_equal(b, ',');
  const std::uint64_t separators = commas | spaces_of(b);
  return detail::judge_block({opens, parens ^ opens, commas, separators},
                             detail::prefix_parity(commas), state, last);
}

// The last, short block goes through copies on the stack, so that no load
// reads past the input and no store writes past its output.  The padding is
// zero bytes, which are text.
unsigned char* filter_short_block(filter_state& state, const unsigned char* input, std::size_t n,
                                  unsigned char* out) {
  unsigned char padded[block_bytes] = {};
  std::memcpy(padded, input, n);
  const block b = load_block(padded);
  const detail::block_verdict verdict =
      judge(b, parentheses_of(b), detail::block_state_of(state), static_cast<unsigned>(n - 1));
  state = detail::filter_state_of(verdict.after);
  unsigned char packed[block_bytes];
  const auto kept = static_cast<std::size_t>(
      write_kept(b, verdict.kept & ((std::uint64_t{1} << n) - 1), packed) - packed);
  std::memcpy(out, packed, kept);
  return out + kept;
}

// The state after `blocks` whole blocks without parentheses, entered outside
// parentheses (after a comma when `after_comma_before` is 1), where the last
// of them was all commas and whitespace, `odd_commas` of them odd.  Outside
// or after a comma every byte is written, so the blocks before it are read
// from the output, which holds the bytes of the one reading of them; in
// place, their input may be overwritten already.
[[gnu::noinline]] detail::block_state state_after_separator_blocks(
    std::uint64_t after_comma_before, std::size_t blocks, bool odd_commas,
    const unsigned char* written_end) {
  written_end -= block_bytes;
  for (; blocks > 1; --blocks) {
    written_end -= block_bytes;
    const block b = load_block(written_end);
    const detail::separator_tail tail =
        detail::trailing_separators(bytes_equal(b, ','), spaces_of(b));
    odd_commas = odd_commas != tail.odd_commas;
    if (!tail.whole) return detail::outside_state(odd_commas);
  }
  return detail::outside_state(odd_commas != (after_comma_before != 0));
}

// The state before a block with a parenthesis that follows `blocks` blocks
// without (at least one); `before` is the state before them and `last_text`
// the last of them.  Inside an expression those blocks change nothing;
// outside, only the run of separators at their end counts, and that run
// nearly always lies within the last block.
inline detail::block_state state_after_text_blocks(const detail::block_state& before,
                                                   std::size_t blocks, const block& last_text,
                                                   const unsigned char* written_end) {
  const detail::separator_tail tail =
      detail::trailing_separators(bytes_equal(last_text, ','), spaces_of(last_text));
  if (tail.whole) [[unlikely]] {
    if (before.outside == 0) return before;
    return state_after_separator_blocks(before.after_comma, blocks, tail.odd_commas, written_end);
  }
  const auto odd_commas = static_cast<std::uint64_t>(tail.odd_commas);
  return {before.outside, before.outside & odd_commas, before.not_dropping};
}

// Most blocks of prose hold no parenthesis: every byte then shares the fate
// of the state before the block, and only a run of commas and whitespace at
// its end can leave the machine after a comma.  That matters only to the next
// block with a parenthesis, so the state is worked out there, once for the
// blocks from `text_from` on, from the last of them kept in registers.
struct block_walk {
  detail::block_state carried;
  unsigned char* out;
  const unsigned char* text_from;
  block last_text;

  void take(const unsigned char* bytes) {
    const block b = load_block(bytes);
    const std::uint64_t parens = parentheses_of(b);
    if (parens == 0) {
      if (carried.not_dropping != 0) [[likely]] {
        out = write_all(b, out);
      }
      last_text = b;
      return;
    }
    if (bytes != text_from) {
      const auto blocks = static_cast<std::size_t>(bytes - text_from) / block_bytes;
      carried = state_after_text_blocks(carried, blocks, last_text, out);
    }
    text_from = bytes + block_bytes;
    const detail::block_verdict verdict = judge(b, parens, carried, block_bytes - 1);
    carried = verdict.after;
    out = write_kept(b, verdict.kept, out);
  }
};

unsigned char* filter_whole_blocks(filter_state& state, const unsigned char* input,
                                   std::size_t blocks, unsigned char* out) {
  // Unless there is a block, the state may be one that is not settled.
  if (blocks == 0) return out;
  block_walk walk{detail::block_state_of(state), out, input, {}};
  const unsigned char* const end = input + blocks * block_bytes;
  for (; input != end; input += block_bytes) walk.take(input);
  if (walk.text_from != end) {
    const auto text_blocks = static_cast<std::size_t>(end - walk.text_from) / block_bytes;
    walk.carried = state_after_text_blocks(walk.carried, text_blocks, walk.last_text, walk.out);
  }
  state = detail::filter_state_of(walk.carried);
  return walk.out;
}

}  // namespace

block_result filter_block_neon(filter_state& state, std::span<const unsigned char> input,
                               unsigned char* output) noexcept {
  return detail::filter_in_blocks<filter_whole_blocks, filter_short_block>(state, input, output);
}

}  // namespace parclip

#endif  // __aarch64__

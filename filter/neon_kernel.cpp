// SPDX-License-Identifier: MIT
// The block kernel for aarch64: byte classes by one table lookup a part, the
// masks narrowed from them by shift-and-insert, the decision taken by
// judge_block() as in the other kernels, the kept bytes packed with table
// lookups.  Advanced SIMD is part of the base architecture, so this runs on
// every aarch64 CPU.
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

#include "block_walk.h"

using detail::block_bytes;

// The class bits of a byte's code, each in the top bit after its shift: the
// masks are built from the top bit of each byte alone.
enum class_bit : unsigned {
  paren_bit = 0x80,      // "(" and ")"
  open_bit = 0x40,       // "("
  comma_bit = 0x20,      // ","
  separator_bit = 0x10,  // "," and whitespace
};

// Every byte the filter acts on is below 64, so one lookup in a table of 64
// codes classifies a part; the lookup gives 0 for a byte from 64 on.
constexpr std::array<unsigned char, 64> class_codes() {
  std::array<unsigned char, 64> codes{};
  for (unsigned byte = 0; byte < codes.size(); ++byte) {
    const auto b = static_cast<unsigned char>(byte);
    unsigned code = 0;
    if (b == '(' || b == ')') code |= paren_bit;
    if (b == '(') code |= open_bit;
    if (b == ',') code |= comma_bit;
    if (detail::is_separator(b)) code |= separator_bit;
    codes[byte] = static_cast<unsigned char>(code);
  }
  return codes;
}

constexpr auto codes_table = class_codes();

// A block as LD4 leaves it (lane j of part k is byte 4j + k), with the code
// of each byte in the same place.
struct neon_block {
  uint8x16x4_t bytes;
  uint8x16x4_t codes;
};

// The top bits of the four parts as a mask with bit i for byte i.  Each
// shift-and-insert keeps the top bits of its first operand and fills the
// rest from its second, so that after the first three, lane j holds in bits
// 7 to 4 the top bits of parts 3 to 0, that is of bytes 4j + 3 to 4j.  The
// fourth copies that nibble into bits 3 to 0, and the narrowing shift by 4
// joins lanes 2m and 2m + 1 into byte m: bits 4j to 4j + 3, in byte order.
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

// The mask of one class, its bit moved to the top of each code.
template <unsigned shift>
inline std::uint64_t class_mask(const uint8x16x4_t& codes) {
  if constexpr (shift == 0) {
    return bits_of(codes.val[0], codes.val[1], codes.val[2], codes.val[3]);
  } else {
    return bits_of(vshlq_n_u8(codes.val[0], shift), vshlq_n_u8(codes.val[1], shift),
                   vshlq_n_u8(codes.val[2], shift), vshlq_n_u8(codes.val[3], shift));
  }
}

constexpr unsigned shift_of(class_bit bit) {
  return static_cast<unsigned>(std::countl_zero(static_cast<unsigned char>(bit)));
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
inline uint8x16_t pack_two_groups(const uint8x16x4_t& b, std::uint64_t kept, unsigned h) {
  const unsigned low = (kept >> (16 * h)) & 0xFF;
  const unsigned high = (kept >> (16 * h + 8)) & 0xFF;
  const uint8x16_t entries = vcombine_u8(vcreate_u8(packing[low]), vcreate_u8(packing[high]));
  const uint8x16_t group_starts = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(4 * h)),
                                              vdup_n_u8(static_cast<std::uint8_t>(4 * h + 2)));
  return vqtbl4q_u8(b, vaddq_u8(entries, group_starts));
}

struct neon_ops {
  using block = neon_block;
  // The codes of the last block without parentheses: all the state after it
  // needs.
  using text_tail = uint8x16x4_t;

  // The empty asm makes the loaded registers the only copy of the block the
  // compiler knows: without it, short of registers, it may read the bytes
  // from the input again rather than keep them, and a text that changes
  // while it is read would be decided from one reading and written from
  // another.
  static block load(const unsigned char* bytes) {
    uint8x16x4_t parts = vld4q_u8(bytes);
    asm("" : "+w"(parts.val[0]), "+w"(parts.val[1]), "+w"(parts.val[2]), "+w"(parts.val[3]));
    const uint8x16x4_t table = vld1q_u8_x4(codes_table.data());
    return {parts,
            {{vqtbl4q_u8(table, parts.val[0]), vqtbl4q_u8(table, parts.val[1]),
              vqtbl4q_u8(table, parts.val[2]), vqtbl4q_u8(table, parts.val[3])}}};
  }

  static std::uint64_t parentheses(const block& b) {
    return class_mask<shift_of(paren_bit)>(b.codes);
  }

  static classified_block classify(const block& b, std::uint64_t parens) {
    const std::uint64_t opens = class_mask<shift_of(open_bit)>(b.codes);
    const std::uint64_t commas = class_mask<shift_of(comma_bit)>(b.codes);
    const std::uint64_t separators = class_mask<shift_of(separator_bit)>(b.codes);
    return {{opens, parens ^ opens, commas, separators}, detail::prefix_parity(commas)};
  }

  static text_tail tail_of(const block& b) { return b.codes; }

  static detail::separator_tail trailing_separators(const text_tail& codes) {
    return detail::trailing_separators(class_mask<shift_of(comma_bit)>(codes),
                                       class_mask<shift_of(separator_bit)>(codes));
  }

  static detail::separator_tail block_trailing_separators(const block& b) {
    return trailing_separators(b.codes);
  }

  // ST4 puts the bytes back in their order: the whole block, unchanged.
  static unsigned char* write_all(const block& b, unsigned char* out) {
    vst4q_u8(out, b.bytes);
    return out + block_bytes;
  }

  // Eight stores of eight bytes of which only the kept ones count.  The
  // store for group g starts at `out` plus the kept bytes of the groups
  // before, at most 8g, so it ends no later than the group does: when `out`
  // is at or before the block's own input, in place a store overwrites only
  // bytes already loaded, and none goes past the block.  The groups' offsets
  // come from one count of the bits of each byte of `kept` and one multiply,
  // whose byte g is the sum of the counts of bytes 0 to g.
  static unsigned char* write_kept(const block& b, std::uint64_t kept, unsigned char* out) {
    const std::uint64_t counts = vget_lane_u64(vreinterpret_u64_u8(vcnt_u8(vcreate_u8(kept))), 0);
    const std::uint64_t ends = counts * 0x0101010101010101;
    for (unsigned h = 0; h < 4; ++h) {
      const uint8x16_t packed = pack_two_groups(b.bytes, kept, h);
      const std::size_t low_at = h == 0 ? 0 : (ends >> (16 * h - 8)) & 0xFF;
      const std::size_t high_at = (ends >> (16 * h)) & 0xFF;
      vst1_u8(out + low_at, vget_low_u8(packed));
      vst1_u8(out + high_at, vget_high_u8(packed));
    }
    return out + (ends >> 56);
  }

  static void walk_blocks(block_walk<neon_ops>& walk, const unsigned char* input,
                          const unsigned char* end) {
    walk_one_at_a_time(walk, input, end);
  }
};

}  // namespace

block_result filter_block_neon(filter_state& state, std::span<const unsigned char> input,
                               unsigned char* output) noexcept {
  return filter_with<neon_ops>(state, input, output);
}

}  // namespace parclip

#endif  // __aarch64__

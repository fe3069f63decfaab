// SPDX-License-Identifier: MIT
// What the block kernels share: the decision, for 64 bytes at once, of which
// bytes filter_step() would write, taken from four sets of byte positions.
//
// A mask has bit i set for byte i of the block.  In the examples below byte 0
// is on the left, so a mask reads in input order, and "." is a clear bit.
//
// Everything here is plain 64-bit integer arithmetic, so the portable kernel
// and the AVX2 kernel run the very same decision; only the way they find the
// four sets and write the kept bytes differs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "parclip/paren_filter.h"

namespace parclip::detail {

inline constexpr std::size_t block_bytes = 64;

// The classes of byte the machine tells apart; every other byte is text.
struct byte_sets {
  std::uint64_t opens;       // "("
  std::uint64_t closes;      // ")"
  std::uint64_t commas;      // ","
  std::uint64_t separators;  // "," and the six whitespace bytes
};

// The state between blocks as three words of 0 or 1, in the very form in
// which the decision below consumes and produces them, so a kernel that
// carries the state from block to block never packs it into a state value
// and back, nor spends an operation on a complement.
struct block_state {
  std::uint64_t outside;       // 1 in outside and after_comma
  std::uint64_t after_comma;   // 1 in after_comma
  std::uint64_t not_dropping;  // 0 in dropping
};

struct block_verdict {
  std::uint64_t kept;  // the bytes filter_step() would write
  block_state after;   // the state filter_step() leaves after byte `last`
};

// A state the block logic can start from: one of the four values, with
// `suppress` as every transition leaves it.  Any other record is left to
// filter_step(), which reports a bad value and, for a good value with a
// `suppress` no transition would leave, writes what that flag says until a
// transition sets it.
constexpr bool is_settled(const filter_state& s) noexcept {
  return s.state >= outside && s.state <= keeping && s.suppress == (s.state == dropping ? 1 : 0);
}

// The state outside parentheses, after a comma or not.
constexpr block_state outside_state(bool after_a_comma) noexcept {
  return {1, after_a_comma ? 1u : 0u, 1};
}

constexpr block_state block_state_of(const filter_state& settled) noexcept {
  const auto value = static_cast<std::uint64_t>(settled.state);
  return {~value & 1, value == after_comma ? 1u : 0u, value == dropping ? 0u : 1u};
}

constexpr filter_state filter_state_of(const block_state& s) noexcept {
  if (s.outside != 0) return {s.after_comma != 0 ? after_comma : outside, 0};
  return s.not_dropping != 0 ? filter_state{keeping, 0} : filter_state{dropping, 1};
}

// Bit i of the result is the parity of the commas in bytes 0 to i.  The
// AVX2 kernel gets the same with one carry-less multiply.
constexpr std::uint64_t prefix_parity(std::uint64_t commas) noexcept {
  commas ^= commas << 1;
  commas ^= commas << 2;
  commas ^= commas << 4;
  commas ^= commas << 8;
  commas ^= commas << 16;
  commas ^= commas << 32;
  return commas;
}

// Decides a block given its byte sets, the parity of its commas
// (prefix_parity) and the state before its first byte; `after` is read at
// byte `last`, so a short block padded with text bytes gives the right state.
// Every step below carries information only towards higher bytes, which is
// why padding after `last` cannot change a bit at or before it.
//
// It runs for every block with a parenthesis, so it is written for the
// fewest operations and the shortest path from the byte sets to `kept`: two
// sums find everything, and the state after the block is read off the side.
[[gnu::always_inline]] inline block_verdict judge_block(const byte_sets& bytes,
                                                        std::uint64_t comma_parity,
                                                        block_state before,
                                                        unsigned last) noexcept {
  // Parentheses do not nest, so a byte is inside an expression exactly when
  // the last parenthesis at or before it is "(".  In the sum ~closes + opens
  // a carry is born at each "(", runs on through every byte that is not a
  // parenthesis, or another "(", and dies at the next ")".  So a bit of the
  // sum is the carry into it ("inside before this byte") at a parenthesis,
  // and its opposite elsewhere.  A "(" starts an expression where that carry
  // is clear.  `beyond` is the complement of `inside` except at a ")" that
  // closes nothing, where it is clear; no expression reaches such a ")", so
  // the sum further below may take it for a byte inside.
  //
  //   input    a(b(c)d)e
  //   opens    .1.1.....
  //   closes   .....1.1.
  //   carries  1..1.11.1   (at "(" and ")" the carry into the byte)
  //   starts   .1.......
  //   inside   .1111....   (the first ")" ends it; the second is text)
  // With the carry from the state before the block, the sum is
  // opens - closes - outside, as ~closes = -closes - 1 and inside = 1 - outside.
  const std::uint64_t carries = bytes.opens - bytes.closes - before.outside;
  const std::uint64_t starts = bytes.opens & ~carries;
  const std::uint64_t beyond = carries & ~bytes.opens;

  // Outside parentheses, whitespace leaves the state as it is and a comma
  // swaps outside and after_comma; every other byte leaves the machine
  // outside.  So a "(" follows a comma exactly when the separators (commas
  // and whitespace) since the last text byte before it hold an odd number
  // of commas: when the comma parity at the "(" differs from the one at that
  // text byte.  The sum below carries the parity at each text byte through
  // the separators after it: a text byte of odd parity starts a carry, one
  // of even parity stops it, and separators pass it on.  Its bit is then the
  // carry itself at a text byte and the opposite at a separator, so xor with
  // the parity gives `odd_run`: at a text byte, that the separators before it
  // hold an odd number of commas; at a separator, that the machine is not
  // after a comma there.  A run at the start of the block begins from the
  // state before the block.
  //
  //   input          x,(a) , ,(b) ,,(c)
  //   separators     .1...1111...111...
  //   comma_parity   .11111..11111.1111
  //   odd_run        ..1..1..1...1.1...   (read at the "(" and the separators)
  //   starts         ..1......1.....1..
  //   drop_starts    .........1.....1..   (the starts not after a comma)
  const std::uint64_t separators = bytes.separators;
  const std::uint64_t odd_run =
      (separators + before.after_comma + ((comma_parity & ~separators) << 1)) ^ comma_parity;

  // Each expression is a run of `inside` with its closing ")" just above it.
  // Adding the start bit of a run to ~beyond clears the run and sets the bit
  // above it, so the xor of the two is the run plus its ")": the dropped
  // bytes.  An expression already being dropped before the block starts at
  // bit 0, or is just its ")" when that is byte 0.  The complement of that
  // xor, the kept bytes, is beyond ^ (drop_starts + dropping + ~beyond), and
  // dropping + ~beyond is -(beyond + not_dropping): no complement is left
  // on the way from the comma parity to `kept`.
  //
  //   input          a(b)c,(d)e(f
  //   inside         .11...11..11
  //   drop_starts    .1........1.
  //   kept           1...111111..
  const std::uint64_t drop_starts = starts & ~odd_run;
  const std::uint64_t kept = beyond ^ (drop_starts - (beyond + before.not_dropping));

  // After a byte the machine is dropping exactly when the byte is dropped
  // and is not the ")" that ends the expression.  The last line shifts
  // odd_run on its own so that the compiler takes drop_starts with one andn
  // and shares no complement with it, which would put one more operation on
  // the way to `kept`.
  const std::uint64_t outside_bytes = beyond | bytes.closes;
  block_verdict verdict;
  verdict.kept = kept;
  verdict.after.outside = (outside_bytes >> last) & 1;
  verdict.after.not_dropping = ((kept | bytes.closes) >> last) & 1;
  verdict.after.after_comma = ((separators & outside_bytes) >> last) & ~(odd_run >> last) & 1;
  return verdict;
}

constexpr bool is_separator(unsigned char byte) noexcept {
  return byte == ',' || is_filter_space(byte);
}

// For each value of the low four bits, the one whitespace byte that has it,
// or zero.  A vector kernel tells whitespace by looking a byte up here by its
// low four bits and comparing: a byte from 0x80 on looks up zero (the byte
// shuffles give zero for it) and is not zero, and the entry for 0 is not 0.
struct low_bits_table {
  unsigned char entry[16];
};

constexpr low_bits_table space_by_low_bits() noexcept {
  low_bits_table table{};
  for (unsigned byte = 0; byte < 0x80; ++byte) {
    if (is_filter_space(static_cast<unsigned char>(byte))) {
      table.entry[byte & 15] = static_cast<unsigned char>(byte);
    }
  }
  return table;
}

constexpr bool tells_space_by_low_bits(const low_bits_table& table) noexcept {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const unsigned char looked_up = byte >= 0x80 ? 0 : table.entry[byte & 15];
    if ((looked_up == byte) != is_filter_space(static_cast<unsigned char>(byte))) return false;
  }
  return true;
}

static_assert(tells_space_by_low_bits(space_by_low_bits()),
              "two whitespace bytes share their low four bits, or 0 looks like one");

// The table once for each 128-bit lane of a vector register, as the byte
// shuffles use it.
template <std::size_t lanes>
struct space_lanes {
  alignas(16 * lanes) unsigned char entry[16 * lanes];
};

template <std::size_t lanes>
constexpr space_lanes<lanes> space_by_low_bits_in_lanes() noexcept {
  const low_bits_table one_lane = space_by_low_bits();
  space_lanes<lanes> table{};
  for (std::size_t i = 0; i < 16 * lanes; ++i) table.entry[i] = one_lane.entry[i % 16];
  return table;
}

// The run of commas and whitespace that ends a block: whether it is the whole
// block, and whether it holds an odd number of commas (1 or 0).  Words, not
// two bools, which GCC packs into one register and takes apart again.
struct separator_tail {
  std::uint64_t whole;
  std::uint64_t odd_commas;
};

constexpr separator_tail trailing_separators(std::uint64_t commas, std::uint64_t spaces) noexcept {
  const auto run_length = static_cast<unsigned>(std::countl_zero(~(commas | spaces)));
  const std::uint64_t run =
      run_length == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> run_length);
  return {run_length == 64 ? 1u : 0u, static_cast<std::uint64_t>(std::popcount(commas & run) & 1)};
}

// The state after a whole block without parentheses that begins outside or
// after_comma.  The machine is after_comma at the end exactly when the block
// ends in a run of commas and whitespace holding an odd number of commas,
// counting the comma the state stands for when the run is the whole block.
constexpr std::int32_t state_after_text(std::uint64_t commas, std::uint64_t spaces,
                                        filter_state before) noexcept {
  const separator_tail tail = trailing_separators(commas, spaces);
  const bool carried = tail.whole != 0 && before.state == after_comma;
  return (tail.odd_commas != 0) != carried ? after_comma : outside;
}

// Runs filter_step() over the first bytes of `input` while the state is not
// settled, as the block logic needs it.  Returns how many bytes it consumed;
// on a bad state value it consumes none and sets result.state_error.
inline std::size_t settle_state(filter_state& state, std::span<const unsigned char> input,
                                unsigned char* output, block_result& result) noexcept {
  std::size_t used = 0;
  while (used < input.size() && !is_settled(state)) {
    const unsigned char byte = input[used];
    const step_result step = filter_step(state, byte);
    if (step == state_error) {
      result.state_error = true;
      return used;
    }
    if (step == keep_byte) output[result.kept++] = byte;
    ++used;
  }
  return used;
}

// The frame of a block kernel: filter_step() over the first bytes until
// the state is settled, then `whole_blocks` over the 64-byte blocks and
// `short_block` over the rest, each returning where its output ends.
using blocks_filter = unsigned char* (*)(filter_state& state, const unsigned char* input,
                                         std::size_t count, unsigned char* out);

template <blocks_filter whole_blocks, blocks_filter short_block>
block_result filter_in_blocks(filter_state& state, std::span<const unsigned char> input,
                              unsigned char* output) noexcept {
  block_result result;
  const std::size_t settled = settle_state(state, input, output, result);
  if (result.state_error) return result;
  const std::span<const unsigned char> rest = input.subspan(settled);
  const std::size_t whole = rest.size() / block_bytes;
  unsigned char* out = whole_blocks(state, rest.data(), whole, output + result.kept);
  if (const std::size_t tail = rest.size() % block_bytes; tail != 0) {
    out = short_block(state, rest.data() + whole * block_bytes, tail, out);
  }
  result.kept = static_cast<std::size_t>(out - output);
  return result;
}

}  // namespace parclip::detail

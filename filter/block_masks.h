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
  std::uint64_t opens;   // "("
  std::uint64_t closes;  // ")"
  std::uint64_t commas;  // ","
  std::uint64_t spaces;  // the six whitespace bytes
};

struct block_verdict {
  std::uint64_t kept;  // the bytes filter_step() would write
  filter_state after;  // the state filter_step() leaves after byte `last`
};

// A state the block logic can start from: one of the four values, with
// `suppress` as every transition leaves it.  Any other record is left to
// filter_step(), which reports a bad value and, for a good value with a
// `suppress` no transition would leave, writes what that flag says until a
// transition sets it.
constexpr bool is_settled(const filter_state& s) noexcept {
  return s.state >= outside && s.state <= keeping && s.suppress == (s.state == dropping ? 1 : 0);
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
[[gnu::always_inline]] inline block_verdict judge_block(const byte_sets& bytes,
                                                        std::uint64_t comma_parity,
                                                        filter_state before,
                                                        unsigned last) noexcept {
  // Bit 0 of a settled state is "inside", bit 1 "after_comma or keeping";
  // worked out with bit operations, so the compiler makes no branch of them.
  const auto state_bits = static_cast<std::uint64_t>(before.state);
  const std::uint64_t was_inside = state_bits & 1;
  const std::uint64_t was_after_comma = (state_bits >> 1) & ~state_bits & 1;
  const std::uint64_t was_dropping = state_bits & ~(state_bits >> 1) & 1;

  // Parentheses do not nest, so a byte is inside an expression exactly when
  // the last parenthesis at or before it is "(".  In the sum ~closes + opens
  // a carry is born at each "(", runs on through every byte that is not a
  // parenthesis, or another "(", and dies at the next ")"; the carry into each
  // bit (the sum xor both addends) is "inside before this byte".
  //
  //   input          a(b(c)d)e
  //   opens          .1.1.....
  //   closes         .....1.1.
  //   inside_before  ..1111...
  //   inside         .1111....   (the first ")" ends it; the second is text)
  const std::uint64_t parens = bytes.opens | bytes.closes;
  const std::uint64_t inside_before = (~bytes.closes + bytes.opens + was_inside) ^ ~parens;
  const std::uint64_t inside = bytes.opens | (inside_before & ~bytes.closes);
  const std::uint64_t starts = inside & ~inside_before;  // the "(" that open expressions

  // Outside parentheses, whitespace leaves the state as it is and a comma
  // swaps outside and after_comma; every other byte leaves the machine
  // outside.  So after a byte of a run of commas and whitespace the machine
  // is after_comma exactly when the run so far holds an odd number of commas.
  // That is the comma parity relative to the byte before the run, which the
  // sum below carries through each run: a text byte of odd parity starts a
  // carry, one of even parity stops it, and separators pass it on.  A run at
  // the start of the block begins from the state before the block.
  //
  //   input          x,(a) , ,(b) ,,(c)
  //   commas         .1....1.1....11...
  //   comma_parity   .11111..11111.1111
  //   run_base       .....1111...111...   (shown on the separators only)
  //   after_commas   .1....11.....1....
  //   starts         ..1......1.....1..
  //   drop_starts    .........1.....1..   (the starts not after a comma)
  const std::uint64_t separators = bytes.commas | bytes.spaces;
  const std::uint64_t odd_text = ~separators & comma_parity;
  const std::uint64_t even_text = ~separators & ~comma_parity;
  const std::uint64_t run_base = (~even_text + odd_text + was_after_comma) ^ separators;
  const std::uint64_t after_commas = (comma_parity ^ run_base) & separators & ~inside;
  const std::uint64_t after_comma_before = (after_commas << 1) | was_after_comma;

  // Each expression is a run of `inside` with its closing ")" just above it.
  // Adding the start bit of a run clears the run and sets the bit above it,
  // so the xor of inside with that sum is the run plus its ")".  An
  // expression already being dropped before the block starts at bit 0, or is
  // just its ")" when that is byte 0.
  //
  //   input          a(b)c,(d)e(f
  //   inside         .11...11..11
  //   drop_starts    .1........1.
  //   dropped        .111......11
  const std::uint64_t drop_starts = (starts & ~after_comma_before) | was_dropping;
  const std::uint64_t dropped = inside ^ (inside + drop_starts);

  const std::uint32_t in = static_cast<std::uint32_t>(inside >> last) & 1;
  const std::uint32_t drop = static_cast<std::uint32_t>(dropped >> last) & 1;
  const std::uint32_t comma = static_cast<std::uint32_t>(after_commas >> last) & 1;
  block_verdict verdict;
  verdict.kept = ~dropped;
  // dropping 1, keeping 3, after_comma 2, outside 0.
  verdict.after.state = static_cast<std::int32_t>(in + 2 * ((in & (drop ^ 1)) | comma));
  verdict.after.suppress = static_cast<std::int32_t>(in & drop);
  return verdict;
}

constexpr bool is_separator(unsigned char byte) noexcept {
  return byte == ',' || is_filter_space(byte);
}

// The run of commas and whitespace that ends a block: whether it is the whole
// block, and whether it holds an odd number of commas.
struct separator_tail {
  bool whole;
  bool odd_commas;
};

constexpr separator_tail trailing_separators(std::uint64_t commas, std::uint64_t spaces) noexcept {
  const auto run_length = static_cast<unsigned>(std::countl_zero(~(commas | spaces)));
  const std::uint64_t run =
      run_length == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> run_length);
  return {run_length == 64, (std::popcount(commas & run) & 1) != 0};
}

// The state after a whole block without parentheses that begins outside or
// after_comma.  The machine is after_comma at the end exactly when the block
// ends in a run of commas and whitespace holding an odd number of commas,
// counting the comma the state stands for when the run is the whole block.
constexpr std::int32_t state_after_text(std::uint64_t commas, std::uint64_t spaces,
                                        filter_state before) noexcept {
  const separator_tail tail = trailing_separators(commas, spaces);
  const bool carried = tail.whole && before.state == after_comma;
  return tail.odd_commas != carried ? after_comma : outside;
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

}  // namespace parclip::detail

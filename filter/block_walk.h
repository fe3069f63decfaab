// SPDX-License-Identifier: MIT
// The walk over the blocks that the vector kernels share, written over a set
// of operations that each kernel supplies for its instructions (`ops` below).
//
// Include this inside the anonymous namespace of a kernel's file, within the
// region in which that file compiles for its instructions (between
// PARCLIP_TARGET_PUSH and PARCLIP_TARGET_POP of target_region.h), after
// block_masks.h and <cstring>.  Each file then gets its own copy of every function here,
// compiled for its own instructions and visible to no other file: an
// always_inline operation for a target cannot be inlined into a function
// compiled for another, and an inline function with external linkage
// compiled for two targets would leave the linker free to pick either body.
//
// `ops` has, as static members:
//   block                    a 64-byte block as loaded into registers
//   text_tail                what the walk keeps of a block without
//                            parentheses to find the state after it
//   load(bytes)              the block at `bytes`, in registers that the
//                            compiler must take for the only copy of it (an
//                            empty asm), so that no block is read twice
//   parentheses(b)           the mask of "(" and ")"
//   classify(b, parens)      the byte sets of `b` and the parity of its
//                            commas (prefix_parity), given its parentheses
//   tail_of(b)               the text_tail of `b`
//   trailing_separators(t)   of a text_tail; `whole` when it is all
//                            separators, which sends the walk to read the
//                            blocks back from the output
//   block_trailing_separators(b)   the same for a whole block
//   write_all(b, out)        stores `b` at `out`, returns the end
//   write_kept(b, kept, out) stores the kept bytes of `b` at `out`, returns
//                            their end; may store up to 64 bytes from `out`
//   walk_blocks(walk, input, end)  takes every block from `input` to `end`
//                            through the walk, in order
#pragma once

// The byte sets of a block and the parity of its commas, as judge_block()
// takes them.
struct classified_block {
  detail::byte_sets sets;
  std::uint64_t comma_parity;
};

template <class ops>
[[gnu::always_inline]] inline detail::block_verdict judge(const typename ops::block& b,
                                                          std::uint64_t parens,
                                                          const detail::block_state& before,
                                                          unsigned last) {
  const classified_block c = ops::classify(b, parens);
  return detail::judge_block(c.sets, c.comma_parity, before, last);
}

// The state after `blocks` whole blocks without parentheses, entered outside
// parentheses (after a comma when `after_comma_before` is 1), when the last of
// them ends in commas and whitespace only.  Only the run of separators at
// their end counts.  The blocks are read back from the output: outside or
// after a comma every byte is written, the output holds the bytes of the one
// reading of them, and in place their input may be overwritten already.
template <class ops>
[[gnu::noinline]] detail::block_state state_after_separator_blocks(
    std::uint64_t after_comma_before, std::size_t blocks, const unsigned char* written_end) {
  std::uint64_t odd_commas = 0;
  for (; blocks != 0; --blocks) {
    written_end -= detail::block_bytes;
    const detail::separator_tail tail = ops::block_trailing_separators(ops::load(written_end));
    odd_commas ^= tail.odd_commas;
    if (tail.whole == 0) return detail::outside_state(odd_commas != 0);
  }
  return detail::outside_state((odd_commas ^ after_comma_before) != 0);
}

// The state after `blocks` blocks without parentheses (at least one);
// `before` is the state before them and `last` the tail of the last of them.
// Inside an expression those blocks change nothing; outside, only the run of
// separators at their end counts, and that run nearly always lies within
// `last`.  Outside, not_dropping is 1 and stays so, and inside after_comma is
// 0: so `outside` and `not_dropping` pass through and after_comma is the
// parity of the run's commas masked by `outside`, one operation on the chain
// that `before` ends.  No branch on `before`: it comes at the end of the
// previous block's long chain, and a branch on it that went wrong would be
// noticed only then.
template <class ops>
[[gnu::always_inline]] inline detail::block_state state_after_text_blocks(
    const detail::block_state& before, std::size_t blocks, const typename ops::text_tail& last,
    const unsigned char* written_end) {
  const detail::separator_tail tail = ops::trailing_separators(last);
  if (tail.whole != 0) [[unlikely]] {
    if (before.outside == 0) return before;
    return state_after_separator_blocks<ops>(before.after_comma, blocks, written_end);
  }
  return {before.outside, before.outside & tail.odd_commas, before.not_dropping};
}

// Most blocks of prose hold no parenthesis: every byte then shares the fate of
// the state before the block, and only a run of commas and whitespace at its
// end can leave the machine after a comma.  That matters only to the next
// block judged, so the state is worked out there, once for the blocks from
// `text_from` on: `carried` is the state before them and `last_text` the tail
// of the last of them, kept in registers so that the output is read back
// only when that tail is all separators.  A pointer that changes only at a
// judged block, in place of a count of the blocks between, takes no
// operation in a block without parentheses.
template <class ops>
struct block_walk {
  detail::block_state carried;
  unsigned char* out;
  const unsigned char* text_from;
  typename ops::text_tail last_text;

  // A block without parentheses.  The branch on `carried` is no conditional
  // move, which would make `out` wait for the chain that ends in `carried`;
  // marked likely, it leaves the usual way through such a block without a
  // jump.
  [[gnu::always_inline]] inline void pass_text(const typename ops::block& b) {
    if (carried.not_dropping != 0) [[likely]] {
      out = ops::write_all(b, out);
    }
    last_text = ops::tail_of(b);
  }

  // Brings `carried` up to `at`, past the blocks without parentheses since
  // the last block judged.
  [[gnu::always_inline]] inline void settle_text_blocks(const unsigned char* at) {
    if (at == text_from) return;
    const auto blocks = static_cast<std::size_t>(at - text_from) / detail::block_bytes;
    carried = state_after_text_blocks<ops>(carried, blocks, last_text, out);
    text_from = at;
  }

  // A block judged in its turn, with the state carried to it.
  [[gnu::always_inline]] inline void judge_one(const typename ops::block& b, std::uint64_t parens) {
    const detail::block_verdict verdict = judge<ops>(b, parens, carried, detail::block_bytes - 1);
    carried = verdict.after;
    out = ops::write_kept(b, verdict.kept, out);
  }

  // The block at `at`, which holds the bytes of `b`, as loaded when `parens`
  // was found from it.
  [[gnu::always_inline]] inline void take(const unsigned char* at, const typename ops::block& b,
                                          std::uint64_t parens) {
    if (parens == 0) {
      pass_text(b);
      return;
    }
    settle_text_blocks(at);
    text_from = at + detail::block_bytes;
    judge_one(b, parens);
  }
};

// Each block loaded once, taken in its turn: the bytes it is decided from are
// the bytes it writes, as a text mapped from a file may change between two
// loads of the same block.
template <class ops>
[[gnu::always_inline]] inline void walk_one_at_a_time(block_walk<ops>& walk,
                                                      const unsigned char* input,
                                                      const unsigned char* end) {
  for (; input != end; input += detail::block_bytes) {
    const typename ops::block b = ops::load(input);
    walk.take(input, b, ops::parentheses(b));
  }
}

template <class ops>
unsigned char* filter_whole_blocks(filter_state& state, const unsigned char* input,
                                   std::size_t blocks, unsigned char* out) {
  // Unless there is a block, the state may be one that is not settled.
  if (blocks == 0) return out;
  block_walk<ops> walk{detail::block_state_of(state), out, input, {}};
  const unsigned char* const end = input + blocks * detail::block_bytes;
  ops::walk_blocks(walk, input, end);
  walk.settle_text_blocks(end);
  state = detail::filter_state_of(walk.carried);
  return walk.out;
}

// The last, short block, through copies on the stack, so that no load reads
// past the input and no store writes past its output.  The padding is zero
// bytes, which are text.
template <class ops>
unsigned char* filter_short_block(filter_state& state, const unsigned char* input, std::size_t n,
                                  unsigned char* out) {
  alignas(64) unsigned char padded[detail::block_bytes] = {};
  std::memcpy(padded, input, n);
  const typename ops::block b = ops::load(padded);
  const detail::block_verdict verdict = judge<ops>(
      b, ops::parentheses(b), detail::block_state_of(state), static_cast<unsigned>(n - 1));
  state = detail::filter_state_of(verdict.after);
  alignas(64) unsigned char packed[detail::block_bytes];
  const auto kept = static_cast<std::size_t>(
      ops::write_kept(b, verdict.kept & ((std::uint64_t{1} << n) - 1), packed) - packed);
  std::memcpy(out, packed, kept);
  return out + kept;
}

template <class ops>
block_result filter_with(filter_state& state, std::span<const unsigned char> input,
                         unsigned char* output) {
  return detail::filter_in_blocks<filter_whole_blocks<ops>, filter_short_block<ops>>(state, input,
                                                                                     output);
}

#if defined(__x86_64__)
// The number of set bits, without the clearing of the destination that GCC
// puts before every POPCNT against a false dependency of some older CPUs:
// one instruction more for each count, in code that counts many times a
// block (bench/notes/avx2-kernel.md).  For the x86 kernels, whose CPUs all
// have POPCNT.
[[gnu::always_inline]] inline std::uint64_t count_ones(std::uint64_t bits) {
  std::uint64_t count;
  asm("popcnt %1, %0" : "=r"(count) : "r"(bits));
  return count;
}
#endif

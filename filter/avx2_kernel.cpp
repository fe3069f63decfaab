// SPDX-License-Identifier: MIT
// The block kernel for x86-64 CPUs with AVX2, BMI1/2, PCLMUL and POPCNT:
// byte classes by vector compares, the comma parity by one carry-less
// multiply, the decision taken by judge_block() as in the portable kernel.
//
// Only the functions marked PARCLIP_AVX2_CODE use those instructions; the
// rest of the file, and everything it shares with other files, is built for
// the baseline CPU, so nothing here can run on a CPU that lacks them unless
// kernel_select.cpp has checked that it has them.  No PDEP or PEXT: some
// CPUs that report BMI2 run them in microcode, and on one where PEXT is fast
// (AMD Zen 3) packing the kept bytes eight at a time with it was 8-24%
// slower on text with many parentheses than the shuffles below, in each of
// the five arrangements tried.
#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "block_masks.h"
#include "kernels.h"

#define PARCLIP_AVX2_CODE __attribute__((target("avx2,bmi,bmi2,pclmul,popcnt")))

namespace parclip {
namespace {

using detail::block_bytes;

// For each set of kept bytes in a group of eight, the byte shuffle that packs
// them to the front: entry m lists the positions of the set bits of m, then
// 0x80, which makes the shuffle write a zero.  The entries from 256 on are
// for the upper group of sixteen bytes, whose positions start at 8.  One
// table for both groups takes one base address, where two took a register
// more, in a loop short of them, and an instruction per block.
//
// One table of 65536 sixteen-byte shuffles, one load and one store a group
// of sixteen, made the kernel 11-14% faster on C-like text and 8-10% on
// prose.  But it is a megabyte, and a long text comes to touch nearly all
// its pages: with the window that parclip_stdin maps from a file, that put
// its peak resident size at 4.0-4.3 MiB, over the 4 MiB it may take.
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

struct block {
  __m256i low;   // bytes 0 to 31
  __m256i high;  // bytes 32 to 63
};

PARCLIP_AVX2_CODE inline block load_block(const unsigned char* bytes) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32))};
}

PARCLIP_AVX2_CODE inline std::uint64_t bits_of(__m256i low_flags, __m256i high_flags) {
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_flags));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(high_flags));
  return low | (std::uint64_t{high} << 32);
}

// A vector of 32 copies of `value`.  The empty asm hides that it is a
// constant: GCC otherwise builds each such constant afresh, with three
// instructions, every time a block with a parenthesis uses it, which cost 10%
// on dense text; an opaque value it keeps in a register across the loop.
PARCLIP_AVX2_CODE inline __m256i splat(char value) {
  __m256i copies = _mm256_set1_epi8(value);
  asm("" : "+x"(copies));
  return copies;
}

PARCLIP_AVX2_CODE inline std::uint64_t bytes_equal(const block& b, char value) {
  const __m256i wanted = splat(value);
  return bits_of(_mm256_cmpeq_epi8(b.low, wanted), _mm256_cmpeq_epi8(b.high, wanted));
}

// A byte is whitespace when it equals the entry for its low four bits: that
// entry is the one whitespace byte with those low bits, or zero, which no
// byte with those low bits equals.  The shuffle gives zero for bytes from
// 0x80 on, and those are not zero.
PARCLIP_AVX2_CODE inline __m256i space_flags(__m256i bytes) {
  const __m256i space_by_low_bits =
      _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', '\v', '\f', '\r', 0, 0,  //
                       ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', '\v', '\f', '\r', 0, 0);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(space_by_low_bits, bytes), bytes);
}

PARCLIP_AVX2_CODE inline std::uint64_t spaces_of(const block& b) {
  return bits_of(space_flags(b.low), space_flags(b.high));
}

struct comma_sets {
  std::uint64_t commas;
  std::uint64_t separators;  // commas and whitespace
  std::uint64_t parity;      // prefix_parity(commas)
};

// Multiplying by all ones without carries makes bit i the xor of bits 0 to
// i.  The two halves' masks go to the vector register as they come:
// inserting the upper one there takes one step less, on the longest path in
// a block, than joining the two with a shift and an or first (2% on dense
// text).  The all-ones factor comes through splat(), so that it stays in a
// register instead of being built for every block (1% on dense text).
PARCLIP_AVX2_CODE inline std::uint64_t prefix_parity_of_halves(std::uint32_t low,
                                                               std::uint32_t high) {
  const __m128i commas =
      _mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(low)), static_cast<int>(high), 1);
  const __m128i all_ones = _mm256_castsi256_si128(splat(-1));
  const __m128i product = _mm_clmulepi64_si128(commas, all_ones, 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

PARCLIP_AVX2_CODE inline comma_sets commas_and_separators(const block& b) {
  const __m256i comma = splat(',');
  const __m256i low_commas = _mm256_cmpeq_epi8(b.low, comma);
  const __m256i high_commas = _mm256_cmpeq_epi8(b.high, comma);
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_commas));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(high_commas));
  return {low | (std::uint64_t{high} << 32),
          bits_of(_mm256_or_si256(low_commas, space_flags(b.low)),
                  _mm256_or_si256(high_commas, space_flags(b.high))),
          prefix_parity_of_halves(low, high)};
}

// The number of set bits.  GCC clears the destination of every POPCNT
// first, against a false dependency that some other CPUs have and Zen 3 has
// not: six such clears per block with a parenthesis, 5% of its
// instructions (about 1% on dense text, no change measured on the others).
PARCLIP_AVX2_CODE inline std::uint64_t count_ones(std::uint64_t bits) {
  std::uint64_t count;
  asm("popcnt %1, %0" : "=r"(count) : "r"(bits));
  return count;
}

// Packs the kept bytes of sixteen and stores them at `out`, as two stores of
// eight bytes of which only the kept ones count.  A store starts no later
// than its group's own offset from the start of the block, so it ends no
// later than the group does.  The next group's position is counted from
// `out` with one count of all sixteen, not from the second store's: the
// output position then takes one addition per group on its way through
// the block, not two (3% on code and dense text).
PARCLIP_AVX2_CODE inline unsigned char* write_kept_sixteen(__m128i bytes, unsigned kept,
                                                           unsigned char* out) {
  const unsigned low = kept & 0xFF;
  const unsigned high = kept >> 8;
  const __m128i shuffle = _mm_set_epi64x(static_cast<long long>(packing[256 + high]),
                                         static_cast<long long>(packing[low]));
  const __m128i packed = _mm_shuffle_epi8(bytes, shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + count_ones(low)), _mm_castsi128_ps(packed));
  return out + count_ones(kept);
}

// Writes the kept bytes of `b` to `out`.  Stores go up to 64 bytes past
// `out`; the bytes past the kept ones are left undefined.  When `out` is at
// or before the block's own input, they stay within the block: in place they
// overwrite only bytes already loaded.  There is no shortcut for a block
// kept or dropped whole: blocks with parentheses are seldom either, and the
// branch costs more than it saves.
//
// The upper half starts from its own count and the next block from the
// count of the whole, so that the output position, which the next block's
// stores wait for, takes one addition per block; the chain of four groups
// was about 1% slower on code and dense text.
PARCLIP_AVX2_CODE inline unsigned char* write_kept(const block& b, std::uint64_t kept,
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

PARCLIP_AVX2_CODE inline unsigned char* write_all(const block& b, unsigned char* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b.low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b.high);
  return out + block_bytes;
}

PARCLIP_AVX2_CODE inline detail::block_verdict judge(const block& b, std::uint64_t parens,
                                                     const detail::block_state& state,
                                                     unsigned last) {
  // The commas first: their parity, through the multiplier, is the longest
  // path in the block, and the compiler issues the work in this order (2-3%
  // on code and dense text).
  const comma_sets commas = commas_and_separators(b);
  const std::uint64_t opens = bytes_equal(b, '(');
  const std::uint64_t closes = parens ^ opens;
  return detail::judge_block({opens, closes, commas.commas, commas.separators}, commas.parity,
                             state, last);
}

// "(" and ")" differ only in bit 0, and no other byte gives ")" when that
// bit is set.
struct parenthesis_flags {
  __m256i low;
  __m256i high;
};

PARCLIP_AVX2_CODE inline parenthesis_flags find_parentheses(const block& b) {
  const __m256i bit0 = _mm256_set1_epi8(1);
  const __m256i closer = _mm256_set1_epi8(')');
  return {_mm256_cmpeq_epi8(_mm256_or_si256(b.low, bit0), closer),
          _mm256_cmpeq_epi8(_mm256_or_si256(b.high, bit0), closer)};
}

PARCLIP_AVX2_CODE inline std::uint64_t parentheses_of(const block& b) {
  const parenthesis_flags flags = find_parentheses(b);
  return bits_of(flags.low, flags.high);
}

// The last, short block goes through copies on the stack, so that no load
// reads past the input and no store writes past its output.  The padding is
// zero bytes, which are text.
PARCLIP_AVX2_CODE unsigned char* filter_short_block(filter_state& state, const unsigned char* input,
                                                    std::size_t n, unsigned char* out) {
  alignas(32) unsigned char padded[block_bytes] = {};
  std::memcpy(padded, input, n);
  const block b = load_block(padded);
  const detail::block_verdict verdict =
      judge(b, parentheses_of(b), detail::block_state_of(state), static_cast<unsigned>(n - 1));
  state = detail::filter_state_of(verdict.after);
  alignas(32) unsigned char packed[block_bytes];
  const auto kept = static_cast<std::size_t>(
      write_kept(b, verdict.kept & ((std::uint64_t{1} << n) - 1), packed) - packed);
  std::memcpy(out, packed, kept);
  return out + kept;
}

// The state after `blocks` whole blocks without parentheses, entered outside
// parentheses (after a comma when `after_comma_before` is 1).  Only the run
// of commas and whitespace at their end counts, and almost always the last
// block decides.  When that one is all commas and whitespace, the blocks
// before it are read back from the output: outside or after a comma every
// byte is written, and in place their input may be overwritten already.
[[gnu::noinline]] PARCLIP_AVX2_CODE detail::block_state state_after_separator_blocks(
    std::uint64_t after_comma_before, std::size_t blocks, const unsigned char* written_end) {
  bool odd_commas = false;
  for (; blocks != 0; --blocks) {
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
// without (at least one); `before` is the state before them and `last_half`
// the upper 32 bytes of the last of them.  Inside an expression those blocks
// change nothing; outside, only the run of separators at their end counts,
// and that run nearly always lies within `last_half`.  Only when it is all
// separators are the blocks read back from the output.  Those 32 bytes are
// kept in a register rather than read back from the output, where their load
// would wait for the output position and so lengthen the chain from block to
// block (measured: 20% slower on prose with the parentheses evenly spread);
// the whole last block in registers made dense text 3% slower.
//
// Outside, not_dropping is 1 and stays so, and inside after_comma is 0: so
// `outside` and `not_dropping` pass through unchanged and after_comma is
// the parity of the run's commas masked by `outside`, one operation on the
// chain that `before` ends.  No branch on `before`: it comes at the end of
// the previous block's long chain, and a branch on it that went wrong would
// be noticed only then (measured: 5% slower on prose); GCC made one out of
// the conditional moves that chose the fields before.
PARCLIP_AVX2_CODE inline detail::block_state state_after_text_blocks(
    const detail::block_state& before, std::size_t blocks, __m256i last_half,
    const unsigned char* written_end) {
  const __m256i comma_flags = _mm256_cmpeq_epi8(last_half, splat(','));
  const auto commas = static_cast<std::uint32_t>(_mm256_movemask_epi8(comma_flags));
  const auto text = ~static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(comma_flags, space_flags(last_half))));
  if (text == 0) [[unlikely]] {
    if (before.outside == 0) return before;
    return state_after_separator_blocks(before.after_comma, blocks, written_end);
  }
  // The commas above the highest text byte; the shift is done in 64 bits so
  // that it stays defined when the last byte is text (a shift by 32).
  const std::uint64_t run_commas =
      std::uint64_t{commas} >> (32 - static_cast<unsigned>(std::countl_zero(text)));
  const auto odd_commas = static_cast<std::uint64_t>(std::popcount(run_commas) & 1);
  return {before.outside, before.outside & odd_commas, before.not_dropping};
}

// Most blocks of prose hold no parenthesis: every byte then shares the fate
// of the state before the block, and only a run of commas and whitespace at
// its end can leave the machine after a comma.  That matters only to the next
// block with a parenthesis, so the state is worked out there, once for the
// blocks from `text_from`, the end of the last such block, on; `carried`
// is the state before them.  A pointer that changes only at a block with a
// parenthesis, in place of a count of the blocks between, takes no
// operation in a block without; the compiler then keeps it on the stack
// and only one of the state words there, not two (3-4% faster on all
// three kinds of text).  The branch on `carried` for those blocks is no
// conditional move: `out` would then wait for the chain, and that was 4%
// slower.  Marked likely, it leaves the usual way through such a block
// without a jump: GCC had put the writing out of line, behind two jumps,
// and text without parentheses took 15% longer (documentation 4%).
struct block_walk {
  detail::block_state carried;
  unsigned char* out;
  const unsigned char* text_from;
  __m256i last_half;  // of the last of them

  // `b` holds the bytes at `bytes`, as loaded when `parens` was found.
  [[gnu::always_inline]] PARCLIP_AVX2_CODE inline void take(const unsigned char* bytes,
                                                            const block& b, std::uint64_t parens) {
    if (parens == 0) {
      if (carried.not_dropping != 0) [[likely]] {
        out = write_all(b, out);
      }
      last_half = b.high;
      return;
    }
    if (bytes != text_from) {
      const auto blocks = static_cast<std::size_t>(bytes - text_from) / block_bytes;
      carried = state_after_text_blocks(carried, blocks, last_half, out);
    }
    text_from = bytes + block_bytes;
    // A block with a parenthesis waits on a long chain, from the loads
    // through the masks and the carry-less multiply to the kept bytes, and
    // the blocks that overlap it are as many as fit in the CPU's window: so
    // every operation and every step on that chain counts.  judge() finds
    // the "(" with a compare and takes the ")" as the rest of `parens`,
    // which is ready long before: one integer operation in place of two
    // compares, two mask moves and their join (4% on code and dense text).
    // Splitting `parens` by bit 0 instead took more integer work.
    const detail::block_verdict verdict = judge(b, parens, carried, block_bytes - 1);
    carried = verdict.after;
    out = write_kept(b, verdict.kept, out);
  }
};

// A block and its parentheses, from one load.
struct loaded_block {
  block bytes;
  std::uint64_t parens;
};

PARCLIP_AVX2_CODE inline loaded_block load_with_parentheses(const unsigned char* input) {
  const block b = load_block(input);
  return {b, parentheses_of(b)};
}

// The block `ahead` blocks after `input`, or one of zeros, which is text,
// past `end`, where there is nothing to load.
PARCLIP_AVX2_CODE inline loaded_block load_ahead(const unsigned char* input,
                                                 const unsigned char* end, std::size_t ahead) {
  if (static_cast<std::size_t>(end - input) <= ahead * block_bytes) {
    return {{_mm256_setzero_si256(), _mm256_setzero_si256()}, 0};
  }
  return load_with_parentheses(input + ahead * block_bytes);
}

PARCLIP_AVX2_CODE unsigned char* filter_whole_blocks(filter_state& state,
                                                     const unsigned char* input, std::size_t blocks,
                                                     unsigned char* out) {
  // Unless there is a block, the state may be one that is not settled.
  if (blocks == 0) return out;
  block_walk walk{detail::block_state_of(state), out, input, _mm256_setzero_si256()};
  // The parentheses of each block are found three blocks ahead, so that
  // their uops come well before the ones of the block before it, whose long
  // chain would otherwise hold them up, and the branch on them, which in
  // prose goes either way at random, is settled early when it goes wrong.
  // On prose that took 7.5 ns per block down to about 6.4 (one block ahead
  // gave 7.0; two and four were no better than three).
  //
  // Each block is loaded once, and the bytes it is decided from are the
  // bytes it writes: a file mapped by the caller may change between two
  // loads of the same block, and a block found free of parentheses and then
  // loaded again could write a "(" that no version of the file filters to.
  const unsigned char* const end = input + blocks * block_bytes;
  loaded_block next_0 = load_with_parentheses(input);
  loaded_block next_1 = load_ahead(input, end, 1);
  loaded_block next_2 = load_ahead(input, end, 2);
  // One block a step, in one loop: two blocks a step, passes over batches,
  // the rest of the classes found ahead too, and a walk over only the blocks
  // with parentheses were all slower (bench/notes lists them with their
  // timings).  The loop is held by its number of operations and, on prose,
  // by the branch on the parentheses.
  //
  // The last three blocks have nothing three blocks ahead; they are a loop of
  // their own so that the main loop needs no test for it.
  const unsigned char* const last = blocks > 3 ? end - 3 * block_bytes : input;
  for (; input != last; input += block_bytes) {
    // A text mapped from a file comes from memory, not from a buffer that
    // read() has just filled: the hardware fetches ahead only within a 4 KiB
    // page, so each new page would start with a wait.  Fetching 2 KiB ahead
    // took 2-7% off parclip_stdin on mapped prose, C and documentation; 8 KiB
    // ahead into the first-level cache took 7% more off prose at rest, and
    // nothing off C (bench/notes has where).  On a buffer just filled it
    // costs at most 1%.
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
  if (walk.text_from != end) {
    const auto text_blocks = static_cast<std::size_t>(end - walk.text_from) / block_bytes;
    walk.carried = state_after_text_blocks(walk.carried, text_blocks, walk.last_half, walk.out);
  }
  state = detail::filter_state_of(walk.carried);
  return walk.out;
}

}  // namespace

block_result filter_block_avx2(filter_state& state, std::span<const unsigned char> input,
                               unsigned char* output) noexcept {
  return detail::filter_in_blocks<filter_whole_blocks, filter_short_block>(state, input, output);
}

}  // namespace parclip

#endif  // __x86_64__

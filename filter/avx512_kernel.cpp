// SPDX-License-Identifier: MIT
// The block kernel for x86-64 CPUs with AVX512BW, AVX512VBMI, AVX512VBMI2,
// GFNI and VPCLMULQDQ: a block is one 64-byte register and its kept bytes
// are packed with one byte compress.  The blocks of a group of eight with a
// parenthesis are classified together, in the lanes of vector registers, and
// judge_block()'s decision is taken there too, for each of the four states
// a block can start in; a short pass then follows the state from block to
// block and picks each block's kept bytes.  Other blocks are judged one at
// a time from masks that compares give, as in the other kernels.
//
// Everything between the target region's push and pop is compiled for those
// instructions, and only that; the rest of the file, and everything it
// shares with other files, is built for the baseline CPU, so nothing here
// runs on a CPU that lacks them unless kernel_select.cpp has checked that it
// has them.
//
// Each block is loaded once, and its kept bytes are written from that same
// register, so a text that changes while it is read (a shared mapping that
// another process writes) still gives the filter of one reading of it.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "block_masks.h"
#include "kernels.h"
#include "target_region.h"

PARCLIP_TARGET_PUSH(
    "avx512f,avx512bw,avx512vbmi,avx512vbmi2,gfni,vpclmulqdq,bmi,bmi2,pclmul,popcnt")

namespace parclip {
namespace {

#include "block_walk.h"

using detail::block_bytes;

// An opaque copy of a constant.  The empty asm hides that it is one: GCC
// otherwise builds such a constant afresh in every block that uses it,
// where an opaque value stays in a register across the loop.
inline __m512i opaque(__m512i value) {
  asm("" : "+v"(value));
  return value;
}

inline __m512i splat(char value) {
  return opaque(_mm512_set1_epi8(value));
}

inline std::uint64_t bytes_equal(__m512i block, char value) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(block, splat(value)));
}

constexpr auto spaces = detail::space_by_low_bits_in_lanes<4>();

// A byte is whitespace when it equals its entry in `spaces`, by its low four
// bits (block_masks.h checks that this tells every byte right).
inline __mmask64 space_mask(__m512i block) {
  const __m512i space_by_low_bits = opaque(_mm512_load_si512(spaces.entry));
  return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(space_by_low_bits, block), block);
}

inline std::uint64_t spaces_of(__m512i block) {
  return _cvtmask64_u64(space_mask(block));
}

// Multiplying by all ones without carries makes bit i the xor of bits 0 to
// i: one instruction off the general registers, which the decision keeps
// busy, in place of the ladder of shifts and xors of prefix_parity().
inline std::uint64_t prefix_parity_of(std::uint64_t commas) {
  // Opaque as splat() is, and built apart: GCC 12 warns of an uninitialised
  // value in its header when a 128-bit part is taken of a 512-bit register.
  __m128i all_ones = _mm_set1_epi8(-1);
  asm("" : "+x"(all_ones));
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(commas)), all_ones, 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The byte sets of one block, for the blocks judged one at a time.  The
// commas first: their parity, through the multiplier, is the longest path in
// the block.  The separators are joined as masks rather than on the general
// registers, which the decision keeps busy.
inline classified_block classify_one(__m512i block, std::uint64_t parens) {
  const __mmask64 comma_mask = _mm512_cmpeq_epi8_mask(block, splat(','));
  const std::uint64_t commas = _cvtmask64_u64(comma_mask);
  const std::uint64_t parity = prefix_parity_of(commas);
  const std::uint64_t opens = bytes_equal(block, '(');
  const std::uint64_t separators = _cvtmask64_u64(_kor_mask64(comma_mask, space_mask(block)));
  return {{opens, parens ^ opens, commas, separators}, parity};
}

// "(" and ")" differ only in bit 0, and no other byte gives ")" when that
// bit is set.
inline std::uint64_t parentheses_of(__m512i block) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(_mm512_or_si512(block, splat(1)), splat(')')));
}

// The classes a group is sorted into, one bit each in a byte's code; the
// codes of two blocks share one register, the second block's in the upper
// four bits.
enum class_bit : unsigned {
  open_bit = 1,
  close_bit = 2,
  comma_bit = 4,
  separator_bit = 8,  // "," and whitespace
};

constexpr unsigned char class_code(unsigned byte) {
  unsigned code = 0;
  if (byte == '(') code |= open_bit;
  if (byte == ')') code |= close_bit;
  if (byte == ',') code |= comma_bit | separator_bit;
  if (is_filter_space(static_cast<unsigned char>(byte))) code |= separator_bit;
  return static_cast<unsigned char>(code);
}

// The eight words of a pair of blocks in the order of pair_word_class: the
// "(" of the first block and of the second, then their ")", their "," and
// their separators, so that each 128-bit lane holds one set of both.
constexpr unsigned pair_word_class[8] = {0, 4, 1, 5, 2, 6, 3, 7};

struct class_tables {
  alignas(64) unsigned char first_codes[64];   // by the low six bits of a byte below 0x40
  alignas(64) unsigned char second_codes[64];  // the same, four bits up
  alignas(64) unsigned char gather[64];        // byte 8w+q: byte q of word w's set
};

constexpr class_tables make_class_tables() {
  class_tables t{};
  for (unsigned byte = 0; byte < 64; ++byte) {
    t.first_codes[byte] = class_code(byte);
    t.second_codes[byte] = static_cast<unsigned char>(class_code(byte) << 4);
  }
  for (unsigned word = 0; word < 8; ++word) {
    for (unsigned q = 0; q < 8; ++q) {
      t.gather[8 * word + q] = static_cast<unsigned char>(8 * q + pair_word_class[word]);
    }
  }
  return t;
}

constexpr class_tables tables = make_class_tables();

// The four byte sets of two blocks as eight words, by lookups and bit
// transposes in place of a compare for each set and block: the compares
// give one mask register each, at one a cycle, and each mask then takes a
// move to a general register.
//
// A byte's code is looked up by its low six bits, with the bytes from 0x40
// on first lowered to 0x3F, "?", which is text.  Each 64-bit word of codes
// is then an 8x8 matrix of bits, byte p its row p: the first affine
// transform, with that word as its matrix, makes byte c of the word the
// column of class bit c, in reverse order, and the second reverses the bits
// of each byte.  So byte c of word q holds class c of bytes 8q to 8q+7, and
// the last shuffle gathers the eight bytes of each class into one word.
[[gnu::always_inline]] inline __m512i pair_sets(__m512i first, __m512i second) {
  const __m512i last_low = splat(0x3F);
  const __m512i first_codes = opaque(_mm512_load_si512(tables.first_codes));
  const __m512i second_codes = opaque(_mm512_load_si512(tables.second_codes));
  const __mmask64 all = ~__mmask64{0};  // the zeroing forms keep GCC 12's header quiet
  const __m512i codes = _mm512_or_si512(
      _mm512_maskz_permutexvar_epi8(all, _mm512_min_epu8(first, last_low), first_codes),
      _mm512_maskz_permutexvar_epi8(all, _mm512_min_epu8(second, last_low), second_codes));
  const __m512i unit_bytes = opaque(_mm512_set1_epi64(0x8040201008040201));
  const __m512i reversed_columns = _mm512_gf2p8affine_epi64_epi8(unit_bytes, codes, 0);
  const __m512i columns = _mm512_gf2p8affine_epi64_epi8(reversed_columns, unit_bytes, 0);
  const __m512i gather = opaque(_mm512_load_si512(tables.gather));
  return _mm512_maskz_permutexvar_epi8(all, gather, columns);
}

// What a block of a group holds for the pass that follows the state: its
// kept bytes for each state it may start in, by the state's value, and its
// transition: for each state s before it, bits 16s to 16s+5 hold 16 times
// the state after it.
struct group_verdicts {
  std::uint64_t kept[4][8];
  std::uint64_t transition[8];
};

constexpr std::uint64_t transition_bit(filter_state_value before, unsigned bit) {
  return std::uint64_t{1} << (16 * before + 4 + bit);
}

template <int function>
inline __m512i ternary(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, function);
}

// The truth tables of vpternlogq for ternary(a, b, c).
constexpr int and_not_xor = 0x90;  // a & ~(b ^ c)
constexpr int or_and_not = 0xF2;   // a | (~b & c)
constexpr int or_and = 0xF8;       // a | (b & c)

// 128-bit lanes of `a` and `b` as _mm512_shuffle_i64x2() picks them, in the
// zeroing form, which GCC 12's header does not warn of.
template <int order>
inline __m512i lanes_of(__m512i a, __m512i b) {
  return _mm512_maskz_shuffle_i64x2(0xFF, a, b, order);
}

// ~a & b, in the zeroing form for the same reason.
inline __m512i and_not(__m512i a, __m512i b) {
  return _mm512_maskz_andnot_epi64(0xFF, a, b);
}

// The even words of `a` and `b`, interleaved.
inline __m512i even_then_odd(__m512i a, __m512i b) {
  return _mm512_maskz_unpacklo_epi64(0xFF, a, b);
}

// Bit 63 of each word, in every bit of it.
inline __m512i spread(__m512i words) {
  return words >> 63;  // the words are signed: an arithmetic shift
}

inline __m512i words_of(std::uint64_t value) {
  return _mm512_set1_epi64(static_cast<long long>(value));
}

// judge_block() for the eight blocks of a group at once, each 64-bit lane a
// block, and for each state a block can start in: outside, after_comma,
// dropping and keeping are the states (1,0,1), (1,1,1), (0,0,0) and
// (0,0,1) of its (outside, after_comma, not_dropping).  The names below are
// judge_block()'s, with the start's bits after them.  Nothing here waits
// for the state before a block, so the groups overlap as far as the CPU
// can issue them; the state reaches each block through one shift a block.
[[gnu::always_inline]] inline void judge_group(const __m512i* blocks, group_verdicts& v) {
  const __m512i p0 = pair_sets(blocks[0], blocks[1]);
  const __m512i p1 = pair_sets(blocks[2], blocks[3]);
  const __m512i p2 = pair_sets(blocks[4], blocks[5]);
  const __m512i p3 = pair_sets(blocks[6], blocks[7]);
  // Lanes of 128 bits: [opens, closes] and [commas, separators] of two
  // pairs, then each set of all eight blocks in order.
  const __m512i parens01 = lanes_of<0x44>(p0, p1);
  const __m512i parens23 = lanes_of<0x44>(p2, p3);
  const __m512i commas01 = lanes_of<0xEE>(p0, p1);
  const __m512i commas23 = lanes_of<0xEE>(p2, p3);
  const __m512i opens = lanes_of<0x88>(parens01, parens23);
  const __m512i closes = lanes_of<0xDD>(parens01, parens23);
  const __m512i commas = lanes_of<0x88>(commas01, commas23);
  const __m512i separators = lanes_of<0xDD>(commas01, commas23);
  const __m512i ones = opaque(_mm512_set1_epi8(-1));
  const __m512i one = opaque(words_of(1));
  // prefix_parity() as a carry-less multiply by all ones, for the even and
  // the odd lanes.
  const __m512i parity = even_then_odd(_mm512_clmulepi64_epi128(commas, ones, 0x00),
                                       _mm512_clmulepi64_epi128(commas, ones, 0x01));

  const __m512i carries_0 = _mm512_sub_epi64(opens, closes);
  const __m512i carries_1 = _mm512_add_epi64(carries_0, ones);
  const __m512i starts_0 = and_not(carries_0, opens);
  const __m512i starts_1 = and_not(carries_1, opens);
  const __m512i beyond_0 = and_not(opens, carries_0);
  const __m512i beyond_1 = and_not(opens, carries_1);
  // odd_run is this sum xor the parity, for after_comma 0 and 1.
  const __m512i run_sum_0 = _mm512_add_epi64(separators, and_not(separators, parity) << 1);
  const __m512i run_sum_1 = _mm512_add_epi64(run_sum_0, one);
  const __m512i drop_starts_outside = ternary<and_not_xor>(starts_1, run_sum_0, parity);
  const __m512i drop_starts_after_comma = ternary<and_not_xor>(starts_1, run_sum_1, parity);
  const __m512i drop_starts_inside = ternary<and_not_xor>(starts_0, run_sum_0, parity);
  // kept is beyond ^ sum, and the sum is also kept ^ beyond, of which the
  // state after the block needs bit 63.
  const __m512i beyond_1_plus_1 = _mm512_add_epi64(beyond_1, one);
  const __m512i sum_outside = _mm512_sub_epi64(drop_starts_outside, beyond_1_plus_1);
  const __m512i sum_after_comma = _mm512_sub_epi64(drop_starts_after_comma, beyond_1_plus_1);
  const __m512i sum_dropping = _mm512_sub_epi64(drop_starts_inside, beyond_0);
  const __m512i sum_keeping = _mm512_sub_epi64(drop_starts_inside, _mm512_add_epi64(beyond_0, one));
  _mm512_store_si512(v.kept[outside], _mm512_xor_si512(beyond_1, sum_outside));
  _mm512_store_si512(v.kept[after_comma], _mm512_xor_si512(beyond_1, sum_after_comma));
  _mm512_store_si512(v.kept[dropping], _mm512_xor_si512(beyond_0, sum_dropping));
  _mm512_store_si512(v.kept[keeping], _mm512_xor_si512(beyond_0, sum_keeping));

  // The state after, read at bit 63, as a value: bit 0 is that the machine
  // is not outside, bit 1 is after_comma, or not_dropping inside.  As
  // outside implies not_dropping, and after_comma outside, bit 1 is
  // after_comma | (not_dropping ^ outside); and not_dropping ^ outside is
  // ~closes & (kept ^ beyond), the sum.
  const __m512i outside_bytes_1 = _mm512_or_si512(beyond_1, closes);
  const __m512i outside_bytes_0 = _mm512_or_si512(beyond_0, closes);
  const __m512i open_run_1 = _mm512_and_si512(separators, outside_bytes_1);
  const __m512i open_run_0 = _mm512_and_si512(separators, outside_bytes_0);
  const __m512i comma_outside = ternary<and_not_xor>(open_run_1, run_sum_0, parity);
  const __m512i comma_after_comma = ternary<and_not_xor>(open_run_1, run_sum_1, parity);
  const __m512i comma_inside = ternary<and_not_xor>(open_run_0, run_sum_0, parity);
  const __m512i high_outside = ternary<or_and_not>(comma_outside, closes, sum_outside);
  const __m512i high_after_comma = ternary<or_and_not>(comma_after_comma, closes, sum_after_comma);
  const __m512i high_dropping = ternary<or_and_not>(comma_inside, closes, sum_dropping);
  const __m512i high_keeping = ternary<or_and_not>(comma_inside, closes, sum_keeping);
  // Each bit 63 spread over its word, and its transition bit kept.
  __m512i t = and_not(spread(outside_bytes_1),
                      words_of(transition_bit(outside, 0) | transition_bit(after_comma, 0)));
  t = ternary<or_and_not>(t, spread(outside_bytes_0),
                          words_of(transition_bit(dropping, 0) | transition_bit(keeping, 0)));
  t = ternary<or_and>(t, spread(high_outside), words_of(transition_bit(outside, 1)));
  t = ternary<or_and>(t, spread(high_after_comma), words_of(transition_bit(after_comma, 1)));
  t = ternary<or_and>(t, spread(high_dropping), words_of(transition_bit(dropping, 1)));
  t = ternary<or_and>(t, spread(high_keeping), words_of(transition_bit(keeping, 1)));
  _mm512_store_si512(v.transition, t);
  // The pass reads these back from memory, one word a block: GCC would
  // otherwise take each word out of its register, an instruction or two
  // apiece.
  asm("" : "+m"(v));
}

// 16 times the state's value, the form in which the pass over a group
// carries it.
constexpr std::uint64_t state_code(const detail::block_state& s) {
  return ((s.outside ^ 1) << 4) | ((s.after_comma | (s.not_dropping ^ s.outside)) << 5);
}

constexpr detail::block_state state_of_code(std::uint64_t code) {
  const std::uint64_t value = (code >> 4) & 3;
  return {(value & 1) ^ 1, value == after_comma ? 1u : 0u, value == dropping ? 0u : 1u};
}

// The kept bytes of `block` packed to the front of a register.  The byte
// compress waits for the register it writes, even when its mask zeroes the
// rest, so that register is first cleared with a zero idiom, which waits for
// nothing; the compress then merges into it.
inline __m512i compressed(__mmask64 kept, __m512i block) {
  __m512i packed;
  asm volatile("vpxord %0, %0, %0" : "=v"(packed));  // volatile: one for each compress
  return _mm512_mask_compress_epi8(packed, kept, block);
}

// write_kept() for kept bytes in memory at `kept`: the mask register and the
// count are loaded from there, and no general register holds the word.
inline unsigned char* write_kept_at(__m512i block, const void* kept, unsigned char* out) {
  const __mmask64 mask = _load_mask64(static_cast<__mmask64*>(const_cast<void*>(kept)));
  _mm512_storeu_si512(out, compressed(mask, block));
  std::uint64_t count;
  asm("popcnt %1, %0" : "=r"(count) : "m"(*static_cast<const std::uint64_t*>(kept)));
  return out + count;
}

// The block at `bytes`, through an empty asm that makes the register the
// only copy of it the compiler knows: without it, short of registers, it may
// read the bytes from the input again rather than keep them, and a text that
// changes while it is read would be decided from one reading and written
// from another.
inline __m512i loaded(const unsigned char* bytes) {
  return opaque(_mm512_loadu_si512(bytes));
}

// Eight blocks, loaded once, and whether any of them holds a parenthesis.
inline constexpr std::size_t group_blocks = 8;
inline constexpr std::size_t group_bytes = group_blocks * block_bytes;

struct block_group {
  __m512i blocks[group_blocks];
  bool parentheses;
};

// The test takes the blocks together: "(" and ")" are the bytes that differ
// from "(" at most in bit 0, and the least of the differences tells, where a
// compare for each block would take a mask register and a move apiece.  The
// loads here are plain, not through loaded(): the empty asm over a group's
// eight registers sent blocks through the stack, a tenth slower.  That GCC
// reads each block once here is what the test of input that changes while
// it is read keeps checking.
inline block_group load_group(const unsigned char* at) {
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

// A text mapped from a file comes from memory, and the hardware fetches
// ahead only within a 4 KiB page; this kernel reads fast enough to need its
// input fetched 8 KiB ahead into the first-level cache.
inline void fetch_ahead(const unsigned char* group) {
  for (std::size_t line = 0; line < group_bytes; line += block_bytes) {
    _mm_prefetch(reinterpret_cast<const char*>(group + 8192 + line), _MM_HINT_T0);
  }
}

// The output 4 KiB ahead too: most of prose is written, and where the
// output is not in the cache, the stores of each group's verdicts would wait
// behind its misses.
inline void fetch_output_ahead(const unsigned char* out) {
  for (std::size_t line = 0; line < group_bytes; line += block_bytes) {
    _mm_prefetch(reinterpret_cast<const char*>(out + 4096 + line), _MM_HINT_T0);
  }
}

struct avx512_ops {
  using block = __m512i;
  using text_tail = __m512i;

  static block load(const unsigned char* bytes) { return loaded(bytes); }

  static std::uint64_t parentheses(block b) { return parentheses_of(b); }

  [[gnu::always_inline]] static classified_block classify(block b, std::uint64_t parens) {
    return classify_one(b, parens);
  }

  static text_tail tail_of(block b) { return b; }

  static detail::separator_tail trailing_separators(text_tail b) {
    return detail::trailing_separators(bytes_equal(b, ','), spaces_of(b));
  }

  static detail::separator_tail block_trailing_separators(block b) {
    return trailing_separators(b);
  }

  static unsigned char* write_all(block b, unsigned char* out) {
    _mm512_storeu_si512(out, b);
    return out + block_bytes;
  }

  // Stores all 64 bytes at `out`; those past the kept ones are left
  // undefined.  When `out` is at or before the block's own input the store
  // ends within the block, so in place it overwrites only bytes already
  // loaded, and it stays within the output area, which has room for as many
  // bytes as the input.
  static unsigned char* write_kept(block b, std::uint64_t kept, unsigned char* out) {
    _mm512_storeu_si512(out, compressed(_cvtu64_mask64(kept), b));
    return out + count_ones(kept);
  }

  // A group with a parenthesis has every block judged, without a branch of its
  // own: in prose the branch on each block goes either way at random.  A group
  // without one is passed as text blocks are.  `verdicts` are judge_group()'s
  // for `g` when it holds a parenthesis.
  [[gnu::always_inline]] static void take_group(block_walk<avx512_ops>& walk,
                                                const unsigned char* at, const block_group& g,
                                                const group_verdicts& verdicts) {
    if (!g.parentheses) {
      if (walk.carried.not_dropping != 0) [[likely]] {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < group_blocks; ++i) {
          _mm512_storeu_si512(walk.out + i * block_bytes, g.blocks[i]);
        }
        walk.out += group_bytes;
      }
      walk.last_text = g.blocks[group_blocks - 1];
      return;
    }
    walk.settle_text_blocks(at);
    walk.text_from = at + group_bytes;
    // The state is the only thing carried from block to block here, and it
    // takes one shift a block; the shift uses only the low six bits of its
    // count, so the bits above the state's field can stay.
    std::uint64_t code = state_code(walk.carried);
    unsigned char* out = walk.out;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < group_blocks; ++i) {
      const auto* kept_by_state = reinterpret_cast<const unsigned char*>(&verdicts.kept[0][i]);
      out = write_kept_at(g.blocks[i], kept_by_state + (code & 48) * 4, out);  // kept[code/16][i]
      code = verdicts.transition[i] >> (code & 63);
    }
    walk.out = out;
    walk.carried = state_of_code(code);
  }

  // Each group is loaded and tested while the one before it is judged, so
  // that the branch on it is settled early when it goes wrong.  A group with
  // a parenthesis is judged as soon as it is loaded, before the state reaches
  // it, so that its judging overlaps the group before.  The loop takes two
  // groups a turn, so that the next group never moves from register to
  // register, which sent its eight blocks through the stack.  In place, a
  // group's stores end within the group, which is loaded already.  The
  // blocks after the last whole group are taken one at a time.
  static void walk_blocks(block_walk<avx512_ops>& walk, const unsigned char* input,
                          const unsigned char* end) {
    const auto blocks = static_cast<std::size_t>(end - input) / block_bytes;
    const unsigned char* const groups_end = input + blocks / group_blocks * group_bytes;
    if (input != groups_end) {
      alignas(64) group_verdicts verdicts[2];
      block_group a = load_group(input);
      if (a.parentheses) judge_group(a.blocks, verdicts[0]);
      for (;;) {
        if (input + group_bytes == groups_end) {
          take_group(walk, input, a, verdicts[0]);
          break;
        }
        fetch_ahead(input);
        fetch_output_ahead(walk.out);
        const block_group b = load_group(input + group_bytes);
        if (b.parentheses) judge_group(b.blocks, verdicts[1]);
        take_group(walk, input, a, verdicts[0]);
        input += group_bytes;
        if (input + group_bytes == groups_end) {
          take_group(walk, input, b, verdicts[1]);
          break;
        }
        fetch_ahead(input);
        fetch_output_ahead(walk.out);
        a = load_group(input + group_bytes);
        if (a.parentheses) judge_group(a.blocks, verdicts[0]);
        take_group(walk, input, b, verdicts[1]);
        input += group_bytes;
      }
      input += group_bytes;
    }
    walk_one_at_a_time(walk, input, end);
  }
};

// The last, short block: the load and the store are masked to its `n`
// bytes, so neither goes past the input or the output area.  The bytes the
// load leaves out read as zero, which is text.
unsigned char* filter_masked_short_block(filter_state& state, const unsigned char* input,
                                         std::size_t n, unsigned char* out) {
  const std::uint64_t present = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
  const __m512i block = _mm512_maskz_loadu_epi8(_cvtu64_mask64(present), input);
  const detail::block_verdict verdict = judge<avx512_ops>(
      block, parentheses_of(block), detail::block_state_of(state), static_cast<unsigned>(n - 1));
  state = detail::filter_state_of(verdict.after);
  const std::uint64_t kept = verdict.kept & present;
  const std::uint64_t count = count_ones(kept);
  _mm512_mask_storeu_epi8(out, _cvtu64_mask64(_bzhi_u64(~std::uint64_t{0}, count)),
                          compressed(_cvtu64_mask64(kept), block));
  return out + count;
}

}  // namespace
}  // namespace parclip

PARCLIP_TARGET_POP()

namespace parclip {

block_result filter_block_avx512(filter_state& state, std::span<const unsigned char> input,
                                 unsigned char* output) noexcept {
  return detail::filter_in_blocks<filter_whole_blocks<avx512_ops>, filter_masked_short_block>(
      state, input, output);
}

}  // namespace parclip

#endif  // __x86_64__

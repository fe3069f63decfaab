// SPDX-License-Identifier: MIT
// The block kernel for every CPU: byte classes found eight bytes at a time in
// 64-bit words, the decision taken by judge_block().
#include <bit>
#include <cstring>

#include "block_masks.h"
#include "kernels.h"

namespace parclip {
namespace {

using detail::block_bytes;

constexpr std::uint64_t low_bits = 0x0101010101010101;   // bit 0 of each byte
constexpr std::uint64_t high_bits = 0x8080808080808080;  // bit 7 of each byte

// The high bit of each byte that is zero.  Adding 0x7F to the low seven bits
// reaches the high bit unless they are all clear, and never carries into the
// next byte; or-ing in the byte itself catches 0x80.
constexpr std::uint64_t zero_bytes(std::uint64_t word) noexcept {
  return ~(((word & ~high_bits) + ~high_bits) | word) & high_bits;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char value) noexcept {
  return zero_bytes(word ^ (low_bits * value));
}

// The high bit of each byte from 0x09 to 0x0D or equal to 0x20.  Below 0x80,
// low + 0x77 reaches the high bit from 0x09 on and low + 0x72 from 0x0E on.
constexpr std::uint64_t space_bytes(std::uint64_t word) noexcept {
  const std::uint64_t low = word & ~high_bits;
  const std::uint64_t from_tab = low + low_bits * 0x77;
  const std::uint64_t from_shift_out = low + low_bits * 0x72;
  return (from_tab & ~from_shift_out & ~word & high_bits) | bytes_equal(word, ' ');
}

// space_bytes() against is_filter_space() for every byte, in every place of
// a word, beside neighbours that are whitespace or not: no carry from one
// byte may reach another.
constexpr bool space_bytes_tells_every_byte() noexcept {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::uint64_t flag = is_filter_space(static_cast<unsigned char>(byte)) ? 0x80 : 0;
    for (unsigned place = 0; place < 8; ++place) {
      for (const std::uint64_t neighbours :
           {std::uint64_t{0}, low_bits * ' ', low_bits * 0xFF, low_bits * 0x7F, low_bits * '\t'}) {
        const std::uint64_t others = neighbours & ~(std::uint64_t{0xFF} << (8 * place));
        const std::uint64_t found = space_bytes(others | (std::uint64_t{byte} << (8 * place)));
        if (((found >> (8 * place)) & 0xFF) != flag) return false;
      }
    }
  }
  return true;
}

static_assert(space_bytes_tells_every_byte(), "space_bytes() disagrees with is_filter_space()");

// Gathers the high bit of byte k into bit k.  After the shift each flag is
// bit 8k; the multiplier holds bit 8j + 7 - j for each j, so flag k lands at
// bit 56 + k when j = 7 - k, and no two partial products share a bit.
constexpr std::uint64_t gather_flags(std::uint64_t flags) noexcept {
  return ((flags >> 7) * 0x0102040810204080) >> 56;
}

std::uint64_t load_word(const unsigned char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Most words of prose hold no parenthesis or comma at all, which one test
// finds out: those three differ from 0x28 only in bits 0 and 2.  The
// whitespace is left to spaces_of(), as many blocks do not need it.
detail::byte_sets find_parentheses_and_commas(const unsigned char* block) noexcept {
  detail::byte_sets sets{0, 0, 0, 0};
  for (unsigned k = 0; k < block_bytes / 8; ++k) {
    const std::uint64_t word = load_word(block + 8 * k);
    if (bytes_equal(word & ~(low_bits * 0x05), 0x28) == 0) continue;
    sets.opens |= gather_flags(bytes_equal(word, '(')) << (8 * k);
    sets.closes |= gather_flags(bytes_equal(word, ')')) << (8 * k);
    sets.commas |= gather_flags(bytes_equal(word, ',')) << (8 * k);
  }
  return sets;
}

std::uint64_t spaces_of(const unsigned char* block) noexcept {
  std::uint64_t spaces = 0;
  for (unsigned k = 0; k < block_bytes / 8; ++k) {
    spaces |= gather_flags(space_bytes(load_word(block + 8 * k))) << (8 * k);
  }
  return spaces;
}

// Writes the kept bytes of `block` (a private copy) to `out`, eight at a time
// where all eight are kept.  In a mixed group every byte is stored and the
// position moves on only past a kept one, which costs no branch on the
// mask; each store goes at most to the byte's own offset in the block, so in
// place it lands only on bytes already read, and never beyond the block.
unsigned char* write_kept(const unsigned char* block, std::uint64_t kept,
                          unsigned char* out) noexcept {
  if (kept == ~std::uint64_t{0}) {
    std::memcpy(out, block, block_bytes);
    return out + block_bytes;
  }
  for (unsigned k = 0; k < block_bytes / 8 && kept != 0; ++k, kept >>= 8) {
    const unsigned char* group = block + 8 * k;
    const unsigned eight = static_cast<unsigned>(kept & 0xFF);
    if (eight == 0xFF) {
      std::memcpy(out, group, 8);
      out += 8;
    } else if (eight != 0) {
      for (unsigned i = 0; i < 8; ++i) {
        *out = group[i];
        out += (eight >> i) & 1;
      }
    }
  }
  return out;
}

// Filters `n` bytes, at most one block, through a copy padded with text
// bytes.  The copy is taken before anything is written, so filtering in
// place overwrites only bytes that have been read.
unsigned char* filter_one_block(filter_state& state, const unsigned char* input, std::size_t n,
                                unsigned char* out) noexcept {
  unsigned char block[block_bytes] = {};
  std::memcpy(block, input, n);
  detail::byte_sets sets = find_parentheses_and_commas(block);
  // A whole block without a parenthesis shares the fate of the state before
  // it, and only a run of commas and whitespace at its end can leave the
  // machine after a comma.
  if (n == block_bytes && (sets.opens | sets.closes) == 0) {
    if (state.state == dropping) return out;
    if (state.state != keeping) {
      state.state = detail::is_separator(block[block_bytes - 1])
                        ? detail::state_after_text(sets.commas, spaces_of(block), state)
                        : outside;
    }
    return write_kept(block, ~std::uint64_t{0}, out);
  }
  // Whitespace matters only in a run after a comma.
  if (sets.commas != 0 || state.state == after_comma) {
    sets.separators = sets.commas | spaces_of(block);
  }
  const detail::block_verdict verdict =
      detail::judge_block(sets, detail::prefix_parity(sets.commas), detail::block_state_of(state),
                          static_cast<unsigned>(n - 1));
  state = detail::filter_state_of(verdict.after);
  if (n == block_bytes) return write_kept(block, verdict.kept, out);
  // write_kept() may store up to the end of a block, which a short block's
  // output area need not have.
  unsigned char packed[block_bytes];
  const auto kept = static_cast<std::size_t>(
      write_kept(block, verdict.kept & ((std::uint64_t{1} << n) - 1), packed) - packed);
  std::memcpy(out, packed, kept);
  return out + kept;
}

// The whole blocks one at a time, each decided from a copy of it.
unsigned char* filter_whole_blocks(filter_state& state, const unsigned char* input,
                                   std::size_t blocks, unsigned char* out) noexcept {
  for (std::size_t i = 0; i < blocks; ++i) {
    out = filter_one_block(state, input + i * block_bytes, block_bytes, out);
  }
  return out;
}

}  // namespace

block_result filter_block_portable(filter_state& state, std::span<const unsigned char> input,
                                   unsigned char* output) noexcept {
  return detail::filter_in_blocks<filter_whole_blocks, filter_one_block>(state, input, output);
}

}  // namespace parclip

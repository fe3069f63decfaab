// SPDX-License-Identifier: MIT
// Generated texts for measuring the filter: the same bytes on every machine,
// for any size and however the stream is cut into reads, so that figures
// taken on two machines or on two days are figures for the same input.
//
//   prose  English-like paragraphs wrapped at 70 to 80 columns, with a
//          parenthetical, dropped or kept after a comma, every few hundred bytes.
//   code   C-like functions: calls, conditions and loops put a parenthesis
//          every few bytes and commas between arguments.
//   dense  every byte drawn uniformly from ( ) , space tab line-feed and a
//          letter: the worst case for a filter that branches on each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parclip::bench {

enum class corpus_kind { prose, code, dense };

inline constexpr corpus_kind all_corpus_kinds[] = {corpus_kind::prose, corpus_kind::code,
                                                   corpus_kind::dense};

const char* corpus_name(corpus_kind kind) noexcept;
std::optional<corpus_kind> corpus_kind_named(std::string_view name) noexcept;

// A small generator of our own: the distributions of <random> may give
// different numbers with another standard library.
class splitmix64 {
 public:
  explicit splitmix64(std::uint64_t seed) noexcept : state_(seed) {}

  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound), by scaling the top 32 bits rather than by a modulo.
  std::uint32_t below(std::uint32_t bound) noexcept {
    return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32);
  }

  bool percent(std::uint32_t chance) noexcept { return below(100) < chance; }

 private:
  std::uint64_t state_;
};

// An endless text of one kind, produced a piece (a paragraph, a function, a
// run of random bytes) at a time.
class corpus_stream {
 public:
  explicit corpus_stream(corpus_kind kind) noexcept;

  // Stores the next output.size() bytes of the text.
  void fill(std::span<unsigned char> output);

 private:
  void append_piece();
  void append_paragraph();
  void append_function();
  void append_dense_run();

  // Helpers of append_paragraph().
  void append_sentence(std::vector<std::string>& words);
  void append_wrapped(const std::vector<std::string>& words, std::size_t width);

  // Helpers of append_function().
  void append_statements(int depth, int count);
  void append_statement(int depth);
  void append_expression(int depth);
  void append_call(int depth);
  void append_comment_words(int count);
  void indent(int depth);
  std::string_view pick_identifier() noexcept;

  corpus_kind kind_;
  splitmix64 random_;
  std::string pending_;
  std::size_t taken_ = 0;  // bytes of pending_ already handed out
};

// The first `size` bytes of the text of one kind.
std::vector<unsigned char> make_corpus(corpus_kind kind, std::size_t size);

}  // namespace parclip::bench

// SPDX-License-Identifier: MIT
// parclip_make_corpus KIND SIZE: writes SIZE bytes of the generated text KIND
// (prose, code or dense) to standard output.  SIZE may end in K, M or G
// (powers of 1024).  The same arguments give the same bytes on every machine.
#include <stdio.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corpus.h"

namespace {

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        scale = std::uint64_t{1} << 10;
        break;
      case 'M':
        scale = std::uint64_t{1} << 20;
        break;
      case 'G':
        scale = std::uint64_t{1} << 30;
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (count > UINT64_MAX / scale) return std::nullopt;
  return count * scale;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace parclip::bench;
  const std::optional<corpus_kind> kind = argc == 3 ? corpus_kind_named(argv[1]) : std::nullopt;
  const std::optional<std::uint64_t> size = argc == 3 ? parse_size(argv[2]) : std::nullopt;
  if (!kind || !size) {
    fprintf(stderr, "usage: parclip_make_corpus prose|code|dense SIZE[K|M|G]\n");
    return 2;
  }
  corpus_stream text(*kind);
  std::vector<unsigned char> chunk(1 << 20);
  for (std::uint64_t left = *size; left > 0;) {
    const std::size_t count = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    text.fill({chunk.data(), count});
    if (fwrite(chunk.data(), 1, count, stdout) != count) break;
    left -= count;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("parclip_make_corpus: write error");
    return 1;
  }
  return 0;
}

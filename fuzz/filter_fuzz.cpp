// SPDX-License-Identifier: MIT
// Runs every kernel the CPU supports on the fuzzer's bytes and holds each
// result against a loop over filter_step().  The first three bytes are not
// text: byte 0 picks the state to start from, bytes 1 and 2 the point at
// which the text is cut into two calls.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oracle.h"
#include "parclip/paren_filter.h"

namespace {

using parclip::filter_state;

// The four states as the machine leaves them, two with a `suppress` that
// filter_step() honours until a transition sets it, and one bad value.
constexpr filter_state starts[] = {
    {parclip::outside, 0},
    {parclip::dropping, 1},
    {parclip::after_comma, 0},
    {parclip::keeping, 0},
    {parclip::outside, 1},
    {parclip::dropping, 0},
    {4, 0},
};

struct outcome {
  std::vector<unsigned char> output;
  filter_state after;
  bool state_error = false;
};

bool same(const outcome& a, const outcome& b) {
  return a.output == b.output && a.after.state == b.after.state &&
         a.after.suppress == b.after.suppress && a.state_error == b.state_error;
}

outcome by_steps(const unsigned char* text, std::size_t size, filter_state start) {
  outcome result{{}, start};
  result.state_error = !parclip::oracle::filter_by_steps(text, size, result.after, result.output);
  return result;
}

// Each piece goes through its own output area of exactly its size, so that
// AddressSanitizer sees any store beyond what the contract allows.
outcome by_kernel(parclip::filter_kernel kernel, const unsigned char* text, std::size_t size,
                  std::size_t cut, filter_state start) {
  outcome result{{}, start};
  const std::size_t ends[] = {cut, size};
  std::size_t from = 0;
  for (const std::size_t to : ends) {
    std::vector<unsigned char> area(to - from);
    const parclip::block_result r = kernel(result.after, {text + from, to - from}, area.data());
    result.output.insert(result.output.end(), area.begin(),
                         area.begin() + static_cast<std::ptrdiff_t>(r.kept));
    if (r.state_error) {
      result.state_error = true;
      break;
    }
    from = to;
  }
  return result;
}

outcome in_place(parclip::filter_kernel kernel, const unsigned char* text, std::size_t size,
                 filter_state start) {
  outcome result{std::vector<unsigned char>(text, text + size), start};
  const parclip::block_result r = kernel(result.after, result.output, result.output.data());
  result.output.resize(r.kept);
  result.state_error = r.state_error;
  return result;
}

void print_hex(const char* label, const unsigned char* bytes, std::size_t size) {
  std::fprintf(stderr, "%s (%zu bytes):", label, size);
  for (std::size_t i = 0; i < size; ++i) std::fprintf(stderr, " %02x", bytes[i]);
  std::fputc('\n', stderr);
}

void print_outcome(const char* label, const outcome& o) {
  print_hex(label, o.output.data(), o.output.size());
  std::fprintf(stderr, "  state %d, suppress %d%s\n", o.after.state, o.after.suppress,
               o.state_error ? ", state_error" : "");
}

void check(const char* kernel, const char* how, const unsigned char* text, std::size_t size,
           const outcome& expected, const outcome& got) {
  if (same(expected, got)) return;
  std::fprintf(stderr, "kernel %s differs from filter_step (%s)\n", kernel, how);
  print_hex("input", text, size);
  print_outcome("filter_step", expected);
  print_outcome(kernel, got);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const filter_state start = starts[data[0] % std::size(starts)];
  const unsigned cut_choice = data[1] | (unsigned{data[2]} << 8);
  const unsigned char* text = data + 3;
  const std::size_t text_size = size - 3;
  const std::size_t cut = cut_choice % (text_size + 1);

  const outcome expected = by_steps(text, text_size, start);
  for (const parclip::named_kernel& k : parclip::supported_kernels()) {
    check(k.name, "one call", text, text_size, expected,
          by_kernel(k.run, text, text_size, text_size, start));
    check(k.name, "two calls", text, text_size, expected,
          by_kernel(k.run, text, text_size, cut, start));
    check(k.name, "in place", text, text_size, expected, in_place(k.run, text, text_size, start));
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// parclip: drop every parenthesised expression from a text, except one whose
// "(" follows a comma with only whitespace between the two.
//
// The filter is a four-state machine advanced one byte at a time by
// filter_step(), which is the definition of what is kept.  filter_block()
// gives the same result for a whole span at once, using the fastest kernel the
// CPU supports.  Both are noexcept, allocate nothing and keep all of their
// memory in the caller's filter_state, so a stream can be fed in chunks of any
// size:
//
//   parclip::filter_state state;                 // starts outside
//   unsigned char chunk[4096], out[sizeof chunk];
//   while (size_t n = fread(chunk, 1, sizeof chunk, stdin)) {
//     auto r = parclip::filter_block(state, {chunk, n}, out);
//     if (r.state_error) { /* state was corrupted by the caller */ }
//     fwrite(out, 1, r.kept, stdout);
//   }
//
// filter_step() and filter_block() are inline, filter_block() over the C
// interface of parclip/parclip.h, so a program that uses only them links
// with either library: the shared libparclip.so.1, which exports the C
// interface alone, or the static libparclip.a.  The kernels themselves
// (filter_block_reference(), supported_kernels(), best_kernel()) are C++
// functions of the static library only.
#pragma once

#if __cplusplus < 202002L
#error "parclip/paren_filter.h needs C++20 (for example -std=c++20)"
#endif

#include <cstddef>
#include <cstdint>
#include <span>

#include "parclip/parclip.h"
#include "parclip/version.h"

namespace parclip {

// Values of filter_state::state.
enum filter_state_value : std::int32_t {
  outside = 0,      // ordinary text; bytes are written
  dropping = 1,     // inside an expression that is dropped
  after_comma = 2,  // a comma and then only whitespace: "(" now starts a kept expression
  keeping = 3,      // inside an expression that follows a comma; bytes are written
};

// The machine's whole memory.  `suppress` is 1 exactly while `state` is
// dropping; it is kept as a field of its own because the write phase of a step
// reads it, not the state.
struct filter_state {
  std::int32_t state = outside;
  std::int32_t suppress = 0;
};

// The C interface's parclip_state is this struct, field for field, so that
// a state can pass between the two and a foreign-function interface can
// declare either.
static_assert(sizeof(filter_state) == sizeof(parclip_state) &&
              alignof(filter_state) == alignof(parclip_state));
static_assert(offsetof(filter_state, state) == offsetof(parclip_state, state) &&
              offsetof(filter_state, suppress) == offsetof(parclip_state, suppress));
static_assert(outside == std::int32_t{PARCLIP_OUTSIDE} &&
              dropping == std::int32_t{PARCLIP_DROPPING} &&
              after_comma == std::int32_t{PARCLIP_AFTER_COMMA} &&
              keeping == std::int32_t{PARCLIP_KEEPING});

enum step_result {
  keep_byte,    // write this byte now
  skip_byte,    // write nothing for this byte
  state_error,  // `state` held a value outside the four; nothing was changed
};

// The whitespace of the "C" locale's isspace(): space, \t, \n, \v, \f, \r.
// Bytes 0x80 to 0xFF are never whitespace.
constexpr bool is_filter_space(unsigned char byte) noexcept {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Applies the transition for one byte and says whether it is written.
constexpr step_result filter_step(filter_state& s, unsigned char byte) noexcept {
  switch (s.state) {
    case outside:
      if (byte == '(') {  // the opener of a dropped expression is not written
        s.state = dropping;
        s.suppress = 1;
        return skip_byte;
      }
      if (byte == ',') {
        s.state = after_comma;
        s.suppress = 0;
      }
      break;
    case dropping:
      if (byte == ')') {  // nor is its closer, though suppress is now clear
        s.state = outside;
        s.suppress = 0;
        return skip_byte;
      }
      break;
    case after_comma:
      if (byte == '(') {
        s.state = keeping;
        s.suppress = 0;
      } else if (!is_filter_space(byte)) {  // a second comma ends the exception too
        s.state = outside;
        s.suppress = 0;
      }
      break;
    case keeping:  // parentheses do not nest: the first ")" ends the expression
      if (byte == ')') {
        s.state = outside;
        s.suppress = 0;
      }
      break;
    default:
      return state_error;
  }
  return s.suppress == 0 ? keep_byte : skip_byte;
}

struct block_result {
  std::size_t kept = 0;      // bytes written to the output
  bool state_error = false;  // the state was invalid; no byte was consumed
};

// A kernel filters `input` as filter_step() would, byte by byte, writes the
// kept bytes to `output` and leaves `state` as the last step left it.
// `output` must have room for input.size() bytes; nothing beyond that many is
// ever stored.  Input and output must not overlap, except that output may
// equal input.data() (filtering in place).  The input may change while it is
// read, as a shared mapping of a file that another process writes can: each
// byte is read once, and the output is then the filter of that one reading
// of it, never bytes of one version decided by another.
using filter_kernel = block_result (*)(filter_state& state, std::span<const unsigned char> input,
                                       unsigned char* output) noexcept;

struct named_kernel {
  const char* name;
  filter_kernel run;
};

// The byte-at-a-time kernel: a loop over filter_step().
block_result filter_block_reference(filter_state& state, std::span<const unsigned char> input,
                                    unsigned char* output) noexcept;

// Every kernel this CPU can run, the reference first.
std::span<const named_kernel> supported_kernels() noexcept;

// The fastest kernel this CPU can run.
filter_kernel best_kernel() noexcept;

// Filters with best_kernel(), chosen once per process, through
// parclip_filter(), which either library holds.
inline block_result filter_block(filter_state& state, std::span<const unsigned char> input,
                                 unsigned char* output) noexcept {
  parclip_state c_state{state.state, state.suppress};
  const parclip_result r = parclip_filter(&c_state, input.data(), input.size(), output);
  state = {c_state.state, c_state.suppress};
  return {r.kept, r.state_error != 0};
}

}  // namespace parclip

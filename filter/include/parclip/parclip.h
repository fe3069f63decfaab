// SPDX-License-Identifier: MIT
// parclip's C interface: the filter for C99 and newer, C++, and any language
// that calls C functions.  It is the whole of what the shared library
// libparclip.so.1 exports, so that a program built against one 1.x library
// runs with any later one; the static library libparclip.a holds it too.
//
// The filter drops every parenthesised expression from a text, except one
// whose "(" follows a comma with only whitespace between the two.  All of its
// memory between two calls is the caller's parclip_state, so a stream can be
// fed in chunks of any size, cut anywhere:
//
//   parclip_state state = PARCLIP_STATE_INIT;
//   unsigned char chunk[4096], out[sizeof chunk];
//   size_t n;
//   while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) {
//     parclip_result r = parclip_filter(&state, chunk, n, out);
//     if (r.state_error) { /* state was overwritten by the caller */ }
//     fwrite(out, 1, r.kept, stdout);
//   }
//
// Nothing here allocates, takes a lock or keeps anything of the caller's
// after it returns: threads may filter at once, each with a state of its own.
#ifndef PARCLIP_PARCLIP_H
#define PARCLIP_PARCLIP_H

#include <stddef.h>
#include <stdint.h>

#include "parclip/version.h"

#ifdef __cplusplus
// The library is built without exceptions: C++ callers may rely on it.
#define PARCLIP_NOEXCEPT noexcept
extern "C" {
#else
#define PARCLIP_NOEXCEPT
#endif

// Values of parclip_state.state.  They are those of the C++ interface's
// filter_state_value, and fixed: a state saved by one 1.x library goes on
// in any other.
enum parclip_state_value {
  PARCLIP_OUTSIDE = 0,      // ordinary text; bytes are written
  PARCLIP_DROPPING = 1,     // inside an expression that is dropped
  PARCLIP_AFTER_COMMA = 2,  // a comma and then only whitespace
  PARCLIP_KEEPING = 3,      // inside an expression that follows a comma; written
};

// The filter's whole memory between two calls, laid out as the C++
// interface's parclip::filter_state.  The filter keeps `suppress` at 1
// exactly while `state` is PARCLIP_DROPPING.  Fields of fixed width, so that
// a foreign-function interface can declare the struct without knowing the C
// compiler's int.
typedef struct parclip_state {
  int32_t state;
  int32_t suppress;
} parclip_state;

// A state outside any expression, where every text starts:
//   parclip_state state = PARCLIP_STATE_INIT;
#define PARCLIP_STATE_INIT \
  { PARCLIP_OUTSIDE, 0 }

typedef struct parclip_result {
  size_t kept;      // bytes written to the output
  int state_error;  // 1 when the state held a value outside the four: nothing
                    // was written, the state was left as it was and `kept`
                    // is 0; otherwise 0.  An empty chunk reads no byte and
                    // reports 0 whatever the state.
} parclip_result;

// Filters `length` bytes at `input` into `output` and leaves `*state` as it
// must be for the next chunk, so that any split of a text gives the bytes
// that one call on the whole of it gives.  `output` needs room for `length`
// bytes: the first `kept` of them are the result, the rest may have been
// written over, and nothing beyond `length` is ever stored.  `output` may be
// `input` (filtering in place); otherwise the two must not overlap.  `input`
// and `output` may be null when `length` is 0; `state` never.  Uses the
// fastest kernel this CPU runs, chosen at the first call.  The buffers are
// void pointers so that any bytes go as they are, char or unsigned char.
parclip_result parclip_filter(parclip_state* state, const void* input, size_t length,
                              void* output) PARCLIP_NOEXCEPT;

// The version of the library that is running, as "1.0.0": the header's
// PARCLIP_VERSION_STRING is that of the library it was built against, which
// may be older.
const char* parclip_version(void) PARCLIP_NOEXCEPT;

// The name of the kernel parclip_filter uses on this CPU: "avx512", "avx2",
// "neon" or "portable".  A name for logs and reports, never null; the set of
// names may grow.
const char* parclip_kernel_name(void) PARCLIP_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PARCLIP_PARCLIP_H

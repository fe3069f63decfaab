// SPDX-License-Identifier: MIT
// Functions written in C99 (c_interface_c99.c) that use parclip/parclip.h as
// a C program does, for the C++ tests to call.
#pragma once

#include <stddef.h>

#include "parclip/parclip.h"

#ifdef __cplusplus
extern "C" {
#endif

// PARCLIP_STATE_INIT as C sees it.
parclip_state c99_initial_state(void);

// Feeds `length` bytes of `input` to parclip_filter() in pieces of `piece`
// bytes (the last one shorter), appending what each keeps to `output`, which
// has room for `length` bytes.  Stops at the first state error, which the
// result reports with the bytes kept before it.
parclip_result c99_filter_in_pieces(parclip_state* state, const char* input, size_t length,
                                    size_t piece, char* output);

// The same, each piece filtered in place and moved down behind the kept
// bytes before it; the result is the first `kept` bytes of `text`.
parclip_result c99_filter_in_place(parclip_state* state, char* text, size_t length, size_t piece);

// PARCLIP_VERSION_STRING as the C preprocessor expands it, and the version
// made from the three numbers.
const char* c99_header_version(void);
void c99_version_from_numbers(char* out, size_t size);

#ifdef __cplusplus
}  // extern "C"
#endif

// SPDX-License-Identifier: MIT
// Compiled as C99 with -pedantic-errors, so that the header is held to what
// a C99 compiler accepts: the C++ tests call these functions.
#include "c_interface_c99.h"

#include <stdio.h>
#include <string.h>

parclip_state c99_initial_state(void) {
  parclip_state state = PARCLIP_STATE_INIT;
  return state;
}

static size_t next_piece(size_t at, size_t length, size_t piece) {
  return length - at < piece ? length - at : piece;
}

parclip_result c99_filter_in_pieces(parclip_state* state, const char* input, size_t length,
                                    size_t piece, char* output) {
  parclip_result total = {0, 0};
  size_t at = 0;
  while (at < length) {
    const size_t n = next_piece(at, length, piece);
    // char buffers go to the void pointers without a cast.
    const parclip_result r = parclip_filter(state, input + at, n, output + total.kept);
    if (r.state_error) {
      total.state_error = r.state_error;
      break;
    }
    total.kept += r.kept;
    at += n;
  }
  return total;
}

parclip_result c99_filter_in_place(parclip_state* state, char* text, size_t length, size_t piece) {
  parclip_result total = {0, 0};
  size_t at = 0;
  while (at < length) {
    const size_t n = next_piece(at, length, piece);
    const parclip_result r = parclip_filter(state, text + at, n, text + at);
    if (r.state_error) {
      total.state_error = r.state_error;
      break;
    }
    memmove(text + total.kept, text + at, r.kept);
    total.kept += r.kept;
    at += n;
  }
  return total;
}

const char* c99_header_version(void) {
  return PARCLIP_VERSION_STRING;
}

void c99_version_from_numbers(char* out, size_t size) {
  snprintf(out, size, "%d.%d.%d", PARCLIP_VERSION_MAJOR, PARCLIP_VERSION_MINOR,
           PARCLIP_VERSION_PATCH);
}

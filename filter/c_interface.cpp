// SPDX-License-Identifier: MIT
// The C interface over the C++ one.  These three are the only names the
// shared library exports: everything else is compiled with hidden
// visibility, and libparclip.map lists the same three, so that a name made
// visible by mistake still stays inside.
#include "parclip/parclip.h"
#include "parclip/paren_filter.h"

#define PARCLIP_EXPORT __attribute__((visibility("default")))

extern "C" {

PARCLIP_EXPORT parclip_result parclip_filter(parclip_state* state, const void* input, size_t length,
                                             void* output) noexcept {
  // Copied rather than cast: the caller's object is a parclip_state, which
  // the kernels must not reach through a filter_state.
  parclip::filter_state s{state->state, state->suppress};
  const parclip::block_result r = parclip::best_kernel()(
      s, {static_cast<const unsigned char*>(input), length}, static_cast<unsigned char*>(output));
  state->state = s.state;
  state->suppress = s.suppress;
  return {r.kept, r.state_error ? 1 : 0};
}

PARCLIP_EXPORT const char* parclip_version(void) noexcept {
  return PARCLIP_VERSION_STRING;
}

PARCLIP_EXPORT const char* parclip_kernel_name(void) noexcept {
  return parclip::supported_kernels().back().name;
}

}  // extern "C"

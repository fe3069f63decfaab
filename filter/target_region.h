// SPDX-License-Identifier: MIT
// A region of a file compiled for more instructions than the baseline CPU
// has: every function defined between PARCLIP_TARGET_PUSH(features) and
// PARCLIP_TARGET_POP() gets target(features), with GCC's pragma or clang's.
// Include it before any header whose functions must stay baseline.
#pragma once

#define PARCLIP_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define PARCLIP_TARGET_PUSH(features) \
  PARCLIP_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define PARCLIP_TARGET_POP() PARCLIP_PRAGMA(clang attribute pop)
#else
#define PARCLIP_TARGET_PUSH(features) \
  PARCLIP_PRAGMA(GCC push_options)    \
  PARCLIP_PRAGMA(GCC target(features))
#define PARCLIP_TARGET_POP() PARCLIP_PRAGMA(GCC pop_options)
#endif

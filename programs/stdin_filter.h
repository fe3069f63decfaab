// SPDX-License-Identifier: MIT
// parclip_stdin's whole path from standard input to standard output, with
// the kernel given, so that the bench programs take their input by the very
// code the program does.
#pragma once

#include "parclip/paren_filter.h"

namespace parclip {

enum class input_taken {
  nothing,  // standard input held no byte
  read,     // all of it with read()
  mapped,   // some of it from mapped windows, the rest (if any) with read()
};

// Filters standard input to standard output with `kernel`: a long regular
// file from mapped windows unless `may_map` is false, and whatever is left
// with read(), 128 KiB at a time in place.  Exits with a message on a read
// or write error; the caller finishes the output.
input_taken filter_standard_input(const char* program, filter_kernel kernel,
                                  bool may_map = true) noexcept;

// All that parclip_stdin does, with `kernel` for the filter: the usage when
// standard input holds no byte.  Returns the status to exit with.
int run_stdin_filter(const char* program, filter_kernel kernel) noexcept;

}  // namespace parclip

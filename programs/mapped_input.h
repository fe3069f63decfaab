// SPDX-License-Identifier: MIT
// Filtering a regular file on standard input where it lies in the page
// cache, window by window, instead of copying it out with read().  Why
// what it writes is what read() would have given: map_safety.h.
#pragma once

#include <cstddef>
#include <span>

#include "parclip/paren_filter.h"

namespace parclip {

// The size of the pieces in which filter_mapped_input() filters a window
// into its scratch buffer.  Each piece ends with an fstat() of the file,
// which at 128 KiB cost 3-4% of the time on a file in the cache.
inline constexpr std::size_t mapped_piece_bytes = 512 * 1024;

// When standard input is a regular file that map_safety.h lets be mapped
// (its file system, its rest), with at least one window of it left after its
// offset, filters it from there, writing the kept bytes to standard output
// through `scratch` (best mapped_piece_bytes long), until the size it had at
// the start, until it is seen to change, or until it is seen to be cached in
// small pieces, and leaves the offset at the end of what it filtered.  Reading with read() then
// goes on from there: the file may have grown meanwhile, or have shrunk, or a
// part of it may not have been readable, which read() sees as it would have
// seen it without the windows.  Returns whether it filtered any byte; it
// filters none when standard input is no such file or cannot be mapped.
bool filter_mapped_input(const char* program, filter_kernel kernel, filter_state& state,
                         std::span<unsigned char> scratch) noexcept;

}  // namespace parclip

// SPDX-License-Identifier: MIT
// Filtering a regular file on standard input where it lies in the page
// cache, window by window, instead of copying it out with read().
#pragma once

#include <cstddef>
#include <span>

#include "parclip/paren_filter.h"

namespace parclip {

// The size of the pieces in which filter_mapped_input() filters a window
// into its scratch buffer.  Each piece ends with an fstat() of the file,
// which at 128 KiB cost 3-4% of the time on a file in the cache.
inline constexpr std::size_t mapped_piece_bytes = 512 * 1024;

// Why a mapped piece holds exactly what read() would have given.  A piece
// is written only when all of these hold, and the code rests on nothing else:
//
// 1. The file lies on a local disk file system (ext2/3/4, xfs, btrfs, f2fs,
//    found with fstatfs(); its failure means read()).  There a shared
//    mapping shows the very pages of the page cache that read() copies
//    from, every change to the file through a call (write, truncate,
//    fallocate, ...) moves its change time or its size, and the kernel
//    stamps the change with the local coarse clock, CLOCK_REALTIME_COARSE,
//    at the moment it is made.  Elsewhere one of these fails: a network or
//    FUSE file system may cache attributes or stamp them with another
//    machine's clock, overlayfs shows another file's times, vfat keeps
//    times of two seconds and a change time that is not one, and on tmpfs
//    and other memory file systems a mapped hole takes memory that stays
//    with the file.
// 2. The file's last change is at least two seconds older than a reading of
//    that clock taken before the fstat() that starts the windows.  Those
//    file systems keep change times of whole seconds at the coarsest (ext4
//    with 128-byte inodes), so any change after the reading is stamped in a
//    later second and moves the change time; a change made within the
//    second of the last one would leave it as it was.  A clock that fails,
//    or reads earlier than the change, means read(): so does a file changed
//    more recently, which is read with read() from the start.
// 3. After each piece is filtered, an fstat() finds the file's size and
//    change time as they were at the start.  By 2, the file was then not
//    changed by any call while the piece was read from its pages, so they
//    held its bytes as read() would have found them at any moment of it.
//    A piece that fails the check is not written, nor is one in which a
//    page could not be read in or lay past the end of a file that shrank
//    (SIGBUS, raised by the kernel with si_code above zero at an address in
//    the window): read() takes the file on from that piece's start.
// 4. Stores through another process's shared mapping move no change time;
//    read() sees them as they land, as a piece does, and every kernel
//    decides a block from the one load it writes from, so the output is
//    that of one way the stores and the reading could have interleaved.
//
// The argument needs the clock not to be set back by two seconds or more
// while the file is mapped.
//
// When standard input is a regular file for which 1 and 2 hold, with at
// least one window of it left after its offset, filters it from there,
// writing the kept bytes to standard output through `scratch` (best
// mapped_piece_bytes long), until the size it had at the start, until it is
// seen to change, or until it is seen to be cached in small pieces, and
// leaves the offset at the end of what it filtered.  Reading with read() then
// goes on from there: the file may have grown meanwhile, or have shrunk, or a
// part of it may not have been readable, which read() sees as it would have
// seen it without the windows.  Returns whether it filtered any byte; it
// filters none when standard input is no such file or cannot be mapped.
bool filter_mapped_input(const char* program, filter_kernel kernel, filter_state& state,
                         std::span<unsigned char> scratch) noexcept;

}  // namespace parclip

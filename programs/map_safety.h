// SPDX-License-Identifier: MIT
// When a piece of standard input's file, filtered from a mapped window, may
// be written as if read() had given it: the choice between reading and
// mapping, and the check of the file's version after each piece.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace parclip {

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

// Whether standard input lies on one of the file systems of 1.  A failure of
// fstatfs() means no.
bool on_a_file_system_that_maps() noexcept;

// Whether a file last changed at `changed` has rested as 2 asks, by a reading
// `now` of CLOCK_REALTIME_COARSE taken before the fstat() that gave `changed`.
bool at_rest(const timespec& changed, const timespec& now) noexcept;

// The file as it stood when the windows began, for the check of 3.  A page
// of the window past the end of a file that shrank faults, but the page that
// holds the new end reads zeros after it, and a file that shrinks and grows
// back while a piece is read gives no fault at all.  So a piece counts as
// read from the file only when the file is seen unchanged after it: every
// change to a file, its length or its bytes, moves its change time, and a
// shrink is seen in its size even before the change time moves.
struct file_version {
  off_t size;
  timespec changed;
};

file_version version_of(const struct stat& file) noexcept;

// Whether an fstat() of standard input finds it as it was in `at_start`.
bool input_unchanged_since(const file_version& at_start) noexcept;

}  // namespace parclip

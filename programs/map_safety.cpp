// SPDX-License-Identifier: MIT
#include "map_safety.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>

namespace parclip {
namespace {

// The file systems on which a mapped page is the page read() copies, each
// change to a file moves its change time or its size, and the local clock
// stamps it (map_safety.h).  Memory file systems are left out as well: a
// mapped hole there takes a page of memory that stays with the file.
bool maps_what_it_reads(const struct statfs& fs) noexcept {
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The coarsest change times these file systems keep are whole seconds
// (ext4 with 128-byte inodes), and the stamping clock is the coarse clock
// read in `now`.  A change made after `now` is stamped at `now` or later, in
// a later second than the last change of a file changed this long before:
// so its change time moves.
constexpr time_t seconds_at_rest = 2;

bool same_version(const file_version& a, const file_version& b) noexcept {
  return a.size == b.size && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

}  // namespace

bool on_a_file_system_that_maps() noexcept {
  struct statfs fs;
  if (fstatfs(STDIN_FILENO, &fs) != 0) return false;
  return maps_what_it_reads(fs);
}

bool at_rest(const timespec& changed, const timespec& now) noexcept {
  const time_t rest_began = now.tv_sec - seconds_at_rest;
  return changed.tv_sec < rest_began ||
         (changed.tv_sec == rest_began && changed.tv_nsec <= now.tv_nsec);
}

file_version version_of(const struct stat& file) noexcept {
  return {file.st_size, file.st_ctim};
}

bool input_unchanged_since(const file_version& at_start) noexcept {
  struct stat file;
  return fstat(STDIN_FILENO, &file) == 0 && same_version(version_of(file), at_start);
}

}  // namespace parclip

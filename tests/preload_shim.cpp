// SPDX-License-Identifier: MIT
// Loaded into parclip_stdin with LD_PRELOAD by the tests, to make what no
// command can time exactly happen at a chosen point: the clock failing or
// reading a chosen time, and the file on standard input cut or emptied just
// before the program reads it or just after it maps a window of it.  What
// it does is chosen by PARCLIP_SHIM, a list of these, separated by commas:
//
//   clock_fails            clock_gettime() fails with EINVAL
//   clock_at_epoch         clock_gettime() reads 0
//   clock_after_change=NS  clock_gettime() reads standard input's change
//                          time plus NS nanoseconds (NS may be negative)
//   empty_at_first_read    standard input's file is emptied just before the
//                          first read() of it
//   cut_after_window=N:S   standard input's file is cut to S bytes just
//                          after its Nth mapped window is mapped
//   reserve_aligned        an address range of 4 MiB reserved with no access
//                          (the program's for its window) starts at a
//                          multiple of 2 MiB
//   reserve_misaligned     such a range starts a page past a multiple of 2 MiB
//   fault_after_window=N   just after the Nth window is mapped, a load from
//                          the byte just past the window's 2 MiB raises
//                          SIGBUS there (a page past the end of an empty
//                          file, mapped at that address)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

// The value after `name=` in PARCLIP_SHIM, or null; "" for a bare `name`.
const char* setting(const char* name) {
  const char* all = getenv("PARCLIP_SHIM");
  if (all == nullptr) return nullptr;
  const std::size_t length = strlen(name);
  for (const char* at = all; *at != '\0';) {
    const char* end = strchr(at, ',');
    if (end == nullptr) end = at + strlen(at);
    if (strncmp(at, name, length) == 0 && (at + length == end || at[length] == '=')) {
      return at + length == end ? "" : at + length + 1;
    }
    at = *end == ',' ? end + 1 : end;
  }
  return nullptr;
}

template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// Cuts the file on standard input to `size` bytes, through a descriptor of
// its own, as another process would.
void cut_standard_input(off_t size) {
  const int fd = open("/proc/self/fd/0", O_WRONLY);
  if (fd < 0 || ftruncate(fd, size) != 0) abort();
  close(fd);
}

// A fault that is no fault of the window, at the first byte after it.
void fault_just_past(void* window) {
  constexpr std::size_t window_bytes = std::size_t{2} << 20;
  const int empty = memfd_create("parclip_shim", 0);
  auto* const past = static_cast<unsigned char*>(window) + window_bytes;
  void* const page = next<void*(void*, size_t, int, int, int, off_t)>("mmap")(
      past, 4096, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, empty, 0);
  if (empty < 0 || page != past) abort();
  static_cast<void>(*static_cast<volatile unsigned char*>(page));
}

int reads_seen = 0;
int windows_seen = 0;

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (setting("clock_fails") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (setting("clock_at_epoch") != nullptr) {
    *now = {};
    return 0;
  }
  if (const char* after = setting("clock_after_change")) {
    struct stat file;
    if (fstat(STDIN_FILENO, &file) != 0) abort();
    const long long total =
        file.st_ctim.tv_sec * 1'000'000'000LL + file.st_ctim.tv_nsec + strtoll(after, nullptr, 10);
    now->tv_sec = static_cast<time_t>(total / 1'000'000'000LL);
    now->tv_nsec = static_cast<long>(total % 1'000'000'000LL);
    return 0;
  }
  return next<int(clockid_t, struct timespec*)>("clock_gettime")(clock, now);
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (fd == STDIN_FILENO && reads_seen++ == 0 && setting("empty_at_first_read") != nullptr) {
    cut_standard_input(0);
  }
  return next<ssize_t(int, void*, size_t)>("read")(fd, buffer, count);
}

// A range of `length` bytes that starts `past` bytes after a multiple of
// 2 MiB.
void* range_at(size_t length, std::uintptr_t past, int protection, int flags) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  auto* const real = next<void*(void*, size_t, int, int, int, off_t)>("mmap");
  void* const wide = real(nullptr, length + 2 * huge, protection, flags, -1, 0);
  if (wide == MAP_FAILED) return wide;
  const auto first = reinterpret_cast<std::uintptr_t>(wide);
  const std::uintptr_t start = (first + huge - 1) / huge * huge + past;
  if (start != first) munmap(wide, start - first);
  munmap(reinterpret_cast<void*>(start + length), first + length + 2 * huge - start - length);
  return reinterpret_cast<void*>(start);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (fd == -1 && protection == PROT_NONE && length == (std::size_t{4} << 20) &&
      (flags & MAP_ANONYMOUS) != 0) {
    if (setting("reserve_aligned") != nullptr) return range_at(length, 0, protection, flags);
    if (setting("reserve_misaligned") != nullptr) return range_at(length, 4096, protection, flags);
  }
  void* const mapped = next<void*(void*, size_t, int, int, int, off_t)>("mmap")(
      address, length, protection, flags, fd, offset);
  if (fd == STDIN_FILENO && mapped != MAP_FAILED && (flags & MAP_SHARED) != 0) {
    ++windows_seen;
    if (const char* cut = setting("cut_after_window")) {
      char* rest = nullptr;
      const long window = strtol(cut, &rest, 10);
      if (window == windows_seen && *rest == ':')
        cut_standard_input(strtoll(rest + 1, nullptr, 10));
    }
    if (const char* fault = setting("fault_after_window")) {
      if (strtol(fault, nullptr, 10) == windows_seen) fault_just_past(mapped);
    }
  }
  return mapped;
}

}  // extern "C"

// SPDX-License-Identifier: MIT
#include "mapped_input.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "map_safety.h"
#include "stream_io.h"

namespace parclip {
namespace {

// ---- The windows ------------------------------------------------------------

// One huge page.  A window of a file that the page cache holds in huge
// pages, at an offset and an address that are multiples of it, is mapped
// whole at its first touch; a smaller window is mapped a few pages at a
// time.  On 320 MiB of text cached in huge pages, mapping and touching it
// took 4-6 ms in windows of 2 MiB and 16-22 ms in windows of 1 MiB, where
// read() copies the same in 25-30 ms.  The window counts towards the
// program's resident memory, which is why it is not larger.
constexpr std::size_t window_bytes = std::size_t{2} << 20;

// How far the output has gone: the offset up to which the file has been
// filtered and written, and the state there.  It lives outside any stack
// frame, so that it stays good when a fault in the window jumps back: a
// local changed after sigsetjmp() is undefined after the jump.  Set only by
// filter_mapped_input() and filter_windows(), for one run of the windows.
struct progress {
  off_t filtered_to;
  filter_state state;
};
progress written;

// The address range the windows are mapped at, one at a time; the SIGBUS
// handler below asks whether a fault lies in it.
unsigned char* window;

bool in_window(const void* address) {
  const auto* byte = static_cast<const unsigned char*>(address);
  return byte >= window && byte < window + window_bytes;
}

// An address range of one window, at a multiple of its size, held by a
// mapping that takes no memory until a window of the file replaces it.
unsigned char* reserve_window() noexcept {
  void* const range = mmap(nullptr, 2 * window_bytes, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return nullptr;
  auto* const first = static_cast<unsigned char*>(range);
  const auto misalignment = reinterpret_cast<std::uintptr_t>(first) % window_bytes;
  unsigned char* const aligned = first + (misalignment == 0 ? 0 : window_bytes - misalignment);
  if (aligned != first) munmap(first, static_cast<std::size_t>(aligned - first));
  munmap(aligned + window_bytes, static_cast<std::size_t>(first + window_bytes - aligned));
  return aligned;
}

// Mapping pays where the page cache holds the file in pieces of 2 MiB, which
// a window maps at one fault: on a file at rest it took two thirds of the
// time of read().  A file cached in small pieces, as one just written often
// is, takes a fault every 64 KiB or so and was read a tenth faster.  The
// first windows do not tell the two apart, as the system reads ahead in
// small pieces at first even for a file at rest, nor does one window, as a
// file at rest may hold a few small pieces here and there.  So the file is
// read from the window after the counted ones when every one of them took
// as many faults as small pieces give.
constexpr int windows_before_counting = 8;
constexpr int windows_counted = 8;
constexpr long faults_of_small_pieces = 8;

long minor_faults() noexcept {
  rusage usage;
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

// Asked before each window whether the file is seen to be cached in small
// pieces: the faults of each window are taken from the count before the
// next, and once the counted windows are past, it asks no more.
class piece_size_probe {
 public:
  bool cached_in_small_pieces() noexcept {
    const int window = windows_seen_++;
    if (window > windows_before_counting + windows_counted) return false;
    const long faults = minor_faults();
    if (window > windows_before_counting && faults - faults_before_ >= faults_of_small_pieces) {
      ++small_windows_;
    }
    faults_before_ = faults;
    return small_windows_ == windows_counted;
  }

 private:
  int windows_seen_ = 0;
  long faults_before_ = 0;
  int small_windows_ = 0;
};

// Filters the file from written.filtered_to to the size it had at the start,
// a piece of the size of `scratch` at a time, until then, until a window
// cannot be mapped, until the file is seen to have changed or until it is
// seen to be cached in small pieces.
void filter_windows(const char* program, filter_kernel kernel, const file_version& at_start,
                    std::span<unsigned char> scratch) noexcept {
  const off_t end = at_start.size;
  piece_size_probe probe;
  while (written.filtered_to < end) {
    if (probe.cached_in_small_pieces()) return;
    const off_t offset = written.filtered_to / window_bytes * window_bytes;
    const auto length = static_cast<std::size_t>(std::min<off_t>(window_bytes, end - offset));
    if (mmap(window, length, PROT_READ, MAP_SHARED | MAP_FIXED, STDIN_FILENO, offset) ==
        MAP_FAILED) {
      return;
    }
    for (auto at = static_cast<std::size_t>(written.filtered_to - offset); at < length;) {
      const std::size_t take = std::min(scratch.size(), length - at);
      filter_state state = written.state;
      const block_result result = kernel(state, {window + at, take}, scratch.data());
      if (!input_unchanged_since(at_start)) return;
      write_all_or_exit(program, STDOUT_FILENO, scratch.first(result.kept));
      if (result.state_error) exit_state_machine_error();
      at += take;
      written = {offset + static_cast<off_t>(at), state};
    }
  }
}

// ---- SIGBUS and the signal mask ---------------------------------------------

sigjmp_buf window_fault;

// What SIGBUS did before the windows, which a SIGBUS that no fault of the
// window raised must still do.
struct sigaction bus_action_before;
bool bus_blocked_before;
bool bus_signal_held;  // sent while it would have been blocked: raised again afterwards

// A page of the window that the file no longer holds, because it shrank, or
// that could not be read in raises SIGBUS.  The piece being filtered is then
// given up, and read() takes the file on from where it starts.  Only the
// kernel's own report of a fault (si_code above zero) counts: another
// process can send SIGBUS, and even queue one that names an address in the
// window, and that must end the program as it ends one without this handler,
// not make it filter a piece twice.
void on_bus_error(int number, siginfo_t* info, void*) {
  const bool fault = info->si_code > 0;
  if (fault && in_window(info->si_addr)) siglongjmp(window_fault, 1);
  if (!fault && bus_action_before.sa_handler == SIG_IGN) return;
  if (!fault && bus_blocked_before) {
    bus_signal_held = true;
    return;
  }
  // A fault elsewhere happens again as the handler returns, and a signal
  // raised here is delivered then: with the default action, either ends the
  // program by SIGBUS.
  signal(number, SIG_DFL);
  if (!fault) raise(number);
}

// Installs the handler, and unblocks SIGBUS should the program have been
// started with it blocked: the kernel ends a program whose fault signal is
// blocked, and a file that shrinks would then lose what it still holds.
bool catch_bus_errors() noexcept {
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  sigset_t mask_before;
  if (sigprocmask(SIG_UNBLOCK, &bus, &mask_before) != 0) return false;
  bus_blocked_before = sigismember(&mask_before, SIGBUS) == 1;
  bus_signal_held = false;
  struct sigaction catcher = {};
  catcher.sa_sigaction = on_bus_error;
  catcher.sa_flags = SA_SIGINFO;
  sigemptyset(&catcher.sa_mask);
  if (sigaction(SIGBUS, &catcher, &bus_action_before) == 0) return true;
  if (bus_blocked_before) sigprocmask(SIG_BLOCK, &bus, nullptr);
  return false;
}

void restore_bus_errors() noexcept {
  sigaction(SIGBUS, &bus_action_before, nullptr);
  if (!bus_blocked_before) return;
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  sigprocmask(SIG_BLOCK, &bus, nullptr);
  // Pending again, as it would have been all along.
  if (bus_signal_held) raise(SIGBUS);
}

[[gnu::noinline]] void filter_windows_or_stop_at_a_fault(
    const char* program, filter_kernel kernel, const file_version& at_start,
    std::span<unsigned char> scratch) noexcept {
  if (sigsetjmp(window_fault, 1) == 0) filter_windows(program, kernel, at_start, scratch);
}

}  // namespace

// ---- The read-or-map choice, and the windows' run ---------------------------
// The conditions, and why they are enough, are in map_safety.h.

bool filter_mapped_input(const char* program, filter_kernel kernel, filter_state& state,
                         std::span<unsigned char> scratch) noexcept {
  // The clock first: a change made after it is stamped at this reading or
  // later, and so is one made between it and the fstat.
  timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  struct stat file;
  if (fstat(STDIN_FILENO, &file) != 0 || !S_ISREG(file.st_mode)) return false;
  const off_t start = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (start < 0 || file.st_size - start < static_cast<off_t>(window_bytes)) return false;
  if (!on_a_file_system_that_maps()) return false;
  if (!at_rest(file.st_ctim, now)) return false;
  window = reserve_window();
  if (window == nullptr) return false;
  if (!catch_bus_errors()) {
    munmap(window, window_bytes);
    return false;
  }
  const file_version at_start = version_of(file);
  written = {start, state};
  filter_windows_or_stop_at_a_fault(program, kernel, at_start, scratch);
  restore_bus_errors();
  munmap(window, window_bytes);
  state = written.state;
  if (lseek(STDIN_FILENO, written.filtered_to, SEEK_SET) < 0) exit_with_errno(program, "read");
  return written.filtered_to > start;
}

}  // namespace parclip

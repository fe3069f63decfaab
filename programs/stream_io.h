// SPDX-License-Identifier: MIT
// The little I/O layer both programs share: whole reads and writes on
// raw descriptors that survive signals, non-blocking descriptors and short
// writes, and the messages and statuses of the ways a run can end.
#pragma once

#include <cstddef>
#include <span>

namespace parclip {

// How much the programs read at a time.  32 and 64 KiB were slower, 256
// and 512 KiB no faster.
inline constexpr std::size_t read_piece_bytes = 128 * 1024;

enum exit_status : int {
  exit_ok = 0,
  exit_state_error = 1,
  exit_io_error = 2,
  exit_usage = 255,  // main's -1, as the shell sees it
};

// Reads what is there, up to buffer.size() bytes, waiting while a
// non-blocking descriptor has nothing yet.  Returns the count, 0 at the end of
// the input, or -1 with errno set.
long read_some(int fd, std::span<unsigned char> buffer) noexcept;

// Writes every byte, or reports the failure as "PROGRAM: write error: ..." and
// exits with exit_io_error.
void write_all_or_exit(const char* program, int fd, std::span<const unsigned char> bytes) noexcept;

// Checks that everything written to standard output has gone out, or exits
// as write_all_or_exit() does.
void finish_output_or_exit(const char* program) noexcept;

// "PROGRAM: WHAT error: REASON" on standard error, and exit_io_error.
[[noreturn]] void exit_with_error(const char* program, const char* what,
                                  const char* reason) noexcept;
[[noreturn]] void exit_with_errno(const char* program, const char* what) noexcept;

// Whether standard output is the very file standard input reads, with bytes
// of it still to be read: whatever is written there could be read again and
// filtered again, without end when the text keeps every byte.
bool output_is_unread_input() noexcept;

// "Error in state machine operation", with no line feed, and status 1.
[[noreturn]] void exit_state_machine_error() noexcept;

}  // namespace parclip

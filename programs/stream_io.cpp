// SPDX-License-Identifier: MIT
#include "stream_io.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parclip {
namespace {

// A descriptor inherited in non-blocking mode has no data or no room for a
// moment: wait until it has, rather than mistake that for an error or an end.
bool wait_until_ready(int fd, short events) noexcept {
  pollfd watched{fd, events, 0};
  for (;;) {
    const int ready = poll(&watched, 1, -1);
    if (ready >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool is_would_block(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

long read_some(int fd, std::span<unsigned char> buffer) noexcept {
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (!is_would_block(errno) || !wait_until_ready(fd, POLLIN)) return -1;
  }
}

void write_all_or_exit(const char* program, int fd, std::span<const unsigned char> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && is_would_block(errno) && wait_until_ready(fd, POLLOUT)) {
      continue;
    } else {
      if (put == 0) errno = EIO;  // write() made no progress and named no cause
      exit_with_errno(program, "write");
    }
  }
}

void finish_output_or_exit(const char* program) noexcept {
  // Some file systems report a failed write only when the file is closed.
  // EBADF means standard output was closed from the start and nothing had to
  // be written to it (a write would already have failed).
  if (close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
    exit_with_errno(program, "write");
  }
}

void exit_with_error(const char* program, const char* what, const char* reason) noexcept {
  fprintf(stderr, "%s: %s error: %s\n", program, what, reason);
  exit(exit_io_error);
}

void exit_with_errno(const char* program, const char* what) noexcept {
  exit_with_error(program, what, strerror(errno));
}

bool output_is_unread_input() noexcept {
  struct stat in, out;
  if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDOUT_FILENO, &out) != 0) return false;
  if (in.st_dev != out.st_dev || in.st_ino != out.st_ino) return false;
  // Wherever the output lands, past the end or over what is still to be
  // read, read() comes to it.  Only a regular file has a size that an offset
  // can be short of, and one whose offset is at its end is an empty input.
  const off_t read_from = lseek(STDIN_FILENO, 0, SEEK_CUR);
  return read_from >= 0 && read_from < in.st_size;
}

void exit_state_machine_error() noexcept {
  fprintf(stderr, "Error in state machine operation");
  exit(exit_state_error);
}

}  // namespace parclip

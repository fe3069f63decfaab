// SPDX-License-Identifier: MIT
// Runs a program as a child process with its standard streams set up as a
// test wants them, feeds its input in chosen pieces and collects what it
// writes and how it ends.
//
//   harness::launch how{.program = "/bin/cat"};
//   harness::child c(how);
//   c.write_in("abc");
//   EXPECT_EQ(c.read_out(3), "abc");   // arrives before the input ends
//   harness::finished end = c.finish();
//   EXPECT_EQ(end.how, harness::exited_with(0));
//
// Every wait has a deadline, so a program that hangs fails the test instead
// of stopping it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace parclip::harness {

using clock = std::chrono::steady_clock;

// Long enough for a sanitized program run under strace on a busy machine.
inline constexpr clock::duration patience = std::chrono::seconds(30);

// How one of the child's standard streams is set up.
struct stream_setup {
  enum kind_t {
    pipe,         // a pipe whose other end the test holds
    broken_pipe,  // a pipe whose other end is closed before the child starts
    closed,       // the descriptor is not open in the child
    file,         // `path` opened with `open_flags`
  };
  kind_t kind = pipe;
  std::string path;
  int open_flags = 0;
  bool nonblocking = false;  // O_NONBLOCK on the child's end
  int pipe_capacity = 0;     // F_SETPIPE_SZ; 0 keeps the system's default
  std::string preload;       // in an input pipe before the child starts; at most its capacity
};

stream_setup piped();
stream_setup nonblocking_pipe(int capacity = 0);
stream_setup pipe_with_no_reader();
stream_setup closed_stream();
stream_setup opened(std::string path, int open_flags);

struct launch {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // argv[1] onwards
  stream_setup in;
  stream_setup out;                  // standard error is always a pipe
  bool ignore_sigpipe = false;       // otherwise the child starts with SIGPIPE's default
  std::vector<int> blocked_signals;  // blocked as the child starts, as a parent may leave them
  std::vector<std::string> prefix;   // run as prefix..., program, args... (e.g. a tracer)
  std::vector<std::string> env;      // "NAME=value" entries added to the test's environment
};

// How the child ended.
struct outcome {
  enum kind_t { exited, killed, timed_out } kind = timed_out;
  int value = 0;  // the exit status or the signal

  friend bool operator==(const outcome&, const outcome&) = default;
  friend void PrintTo(const outcome& o, std::ostream* os);
};

inline outcome exited_with(int status) {
  return {outcome::exited, status};
}
inline outcome killed_by(int signal) {
  return {outcome::killed, signal};
}

struct finished {
  outcome how;
  std::string out;  // whatever standard output held that the test had not read
  std::string err;
  rusage usage{};
};

class child {
 public:
  // Starts the program; throws std::system_error if it cannot be started.
  explicit child(const launch& how);
  ~child();  // kills the child if it is still running
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to standard input, collecting output meanwhile.
  // False if the child stopped reading (or never read) before all had gone.
  bool write_in(std::string_view bytes, clock::duration wait = patience);
  void close_in();

  // Bytes left in the standard input pipe that the child has not read.
  std::size_t unread_in() const;

  // The next `count` bytes of standard output; fewer only at its end or when
  // the wait runs out.
  std::string read_out(std::size_t count, clock::duration wait = patience);
  std::string read_out_to_end(clock::duration wait = patience);
  void close_out();  // the test stops reading: further writes get EPIPE

  // Waits until the child has read everything written to its standard input
  // and sleeps (waiting for more input or for room to write) or has ended.
  // With drain_out false, standard output is left to fill up.
  bool wait_until_idle(bool drain_out = true, clock::duration wait = patience);

  // Hands the parent's end of standard input, in blocking mode, to the
  // caller, who must close it.  For a writer on a thread of its own.
  int take_in();
  // The parent's end of standard output, switched to blocking mode.  The
  // child object still owns it.
  int blocking_out();

  // The peak resident memory of the running program (VmHWM), -1 once it has
  // ended.  Unlike the ru_maxrss of finished::usage, this leaves out the copy
  // of the test process that fork() made before exec.
  long peak_resident_kib() const;

  // Closes standard input, collects the rest of both output streams and waits
  // for the child's end; kills it when the wait runs out.
  finished finish(clock::duration wait = patience);

 private:
  // One round of poll() over the open pipes: moves what is there into the
  // buffers and writes from `pending` to standard input.  Returns false when
  // there was nothing to wait for.
  bool pump(clock::time_point deadline, std::string_view* pending, bool drain_out);
  bool has_ended();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  rusage usage_{};
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_, err_buffer_;
};

// Starts the program, writes each piece only once the child has read the one
// before and waits for more (so no two pieces reach it in one read), and
// finishes it.
finished run(const launch& how, const std::vector<std::string>& pieces = {},
             clock::duration wait = patience);

// A file that is removed again when the object goes, in `dir`, or in
// $TMPDIR or /tmp when `dir` is empty.
class temp_file {
 public:
  explicit temp_file(std::string_view contents = {}, std::string_view dir = {});
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& path() const { return path_; }
  std::string contents() const;

 private:
  std::string path_;
};

}  // namespace parclip::harness

// SPDX-License-Identifier: MIT
// The two programs run as processes on streams that fail, close, interrupt
// or hold back: each failure must be named, end with status 2 and lose
// nothing that was filtered before it; the rest must change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_harness.h"
#include "program_runs.h"

namespace parclip::program_runs {
namespace {

using harness::exited_with;
using harness::killed_by;

enum which_program { stdin_program, argument_program };

// The program with `text` as its input, however that program takes it.
harness::launch filtering(which_program program, const std::string& text) {
  if (program == argument_program) return argument_filter({text});
  harness::launch how = stdin_filter();
  how.in.preload = text;
  return how;
}

const char* name_of(which_program program) {
  return program == stdin_program ? "parclip_stdin" : "parclip_old";
}

TEST(ProgramFaults, OutputThatCannotBeWritten) {
  struct output_fault {
    which_program program = stdin_program;
    harness::stream_setup out;
    const char* text;
    std::string_view err = {};
    int status = 0;
  };
  const output_fault faults[] = {
      {stdin_program, harness::opened("/dev/full", O_WRONLY), "a(b)c",
       "parclip_stdin: write error: No space left on device\n", 2},
      {argument_program, harness::opened("/dev/full", O_WRONLY), "a(b)c",
       "parclip_old: write error: No space left on device\n", 2},
      {stdin_program, harness::closed_stream(), "a(b)c",
       "parclip_stdin: write error: Bad file descriptor\n", 2},
      {argument_program, harness::closed_stream(), "a",
       "parclip_old: write error: Bad file descriptor\n", 2},
      // With nothing to write, nothing can fail.
      {stdin_program, harness::opened("/dev/full", O_WRONLY), "(x)", "", 0},
      {stdin_program, harness::closed_stream(), "(x)", "", 0},
      {argument_program, harness::closed_stream(), "(x)", "", 0},
      {argument_program, harness::closed_stream(), "", "", 0},
  };
  for (const output_fault& f : faults) {
    SCOPED_TRACE(::testing::Message()
                 << name_of(f.program) << " on " << ::testing::PrintToString(f.text) << ", output "
                 << (f.out.path.empty() ? "closed" : f.out.path));
    harness::launch how = filtering(f.program, f.text);
    how.out = f.out;
    const harness::finished end = harness::run(how);
    EXPECT_EQ(end.err, f.err);
    EXPECT_EQ(end.how, exited_with(f.status));
  }
}

TEST(ProgramFaults, InputThatCannotBeRead) {
  struct input_fault {
    const char* name;
    harness::stream_setup in;
    std::string_view err = {};
  };
  const input_fault faults[] = {
      {"closed", harness::closed_stream(), "parclip_stdin: read error: Bad file descriptor\n"},
      {"a directory", harness::opened("/", O_RDONLY | O_DIRECTORY),
       "parclip_stdin: read error: Is a directory\n"},
      {"open for writing only", harness::opened("/dev/null", O_WRONLY),
       "parclip_stdin: read error: Bad file descriptor\n"},
  };
  for (const input_fault& f : faults) {
    SCOPED_TRACE(f.name);
    harness::launch how = stdin_filter();
    how.in = f.in;
    const harness::finished end = harness::run(how);
    EXPECT_EQ(end.err, f.err);  // above all, not the usage text
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.how, exited_with(2));
  }
}

TEST(ProgramFaults, OutputPipeWithNoReader) {
  for (const which_program program : {stdin_program, argument_program}) {
    for (const bool ignore_sigpipe : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << name_of(program) << ", SIGPIPE " << (ignore_sigpipe ? "ignored" : "default"));
      harness::launch how = filtering(program, "a(b)c");
      how.out = harness::pipe_with_no_reader();
      how.ignore_sigpipe = ignore_sigpipe;
      const harness::finished end = harness::run(how);
      if (ignore_sigpipe) {
        EXPECT_EQ(end.err, std::string(name_of(program)) + ": write error: Broken pipe\n");
        EXPECT_EQ(end.how, exited_with(2));
      } else {
        EXPECT_EQ(end.err, "");
        EXPECT_EQ(end.how, killed_by(SIGPIPE));
      }
    }
  }
}

// What was written before the reader left has arrived whole.
TEST(ProgramFaults, ReaderThatLeavesPartWay) {
  harness::launch how = stdin_filter();
  how.ignore_sigpipe = true;
  harness::child c(how);
  ASSERT_TRUE(c.write_in("abc(x)d"));
  EXPECT_EQ(c.read_out(4), "abcd");
  c.close_out();
  c.write_in("efg");  // may find the program gone already
  const harness::finished end = c.finish();
  EXPECT_EQ(end.err, "parclip_stdin: write error: Broken pipe\n");
  EXPECT_EQ(end.how, exited_with(2));
}

// Each piece is written only once the program has found the pipe empty and
// waits, so every read in between finds no data rather than an end.
TEST(ProgramFaults, NonblockingInputWithASlowWriter) {
  const std::vector<std::string> pieces = {"a(b", "c)d, ", "(e)", mixed_text(300'000, 5),
                                           std::string("\0f\xff", 3)};
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  harness::launch how = stdin_filter();
  how.in = harness::nonblocking_pipe();
  const harness::finished end = harness::run(how, pieces);
  EXPECT_EQ(end.err, "");
  EXPECT_TRUE(end.out == filtered(whole))
      << "output of " << end.out.size() << " bytes, expected " << filtered(whole).size();
  EXPECT_EQ(end.how, exited_with(0));
}

// A one-page pipe that is read only when the program has filled it and
// waits: most writes are cut short, the rest find no room at all.
TEST(ProgramFaults, NonblockingOutputWithASlowReader) {
  const harness::temp_file input(mixed_text(512 * 1024, 9));
  for (const which_program program : {stdin_program, argument_program}) {
    SCOPED_TRACE(name_of(program));
    harness::launch how;
    std::string expected;
    if (program == stdin_program) {
      how = stdin_filter();
      how.in = harness::opened(input.path(), O_RDONLY);
      expected = filtered(input.contents());
    } else {
      how = argument_filter({long_argument()});
      expected = filtered(how.args.back());
    }
    constexpr std::size_t page = 4096;
    how.out = harness::nonblocking_pipe(page);
    harness::child c(how);
    std::string got;
    for (;;) {
      ASSERT_TRUE(c.wait_until_idle(false));
      const std::string part = c.read_out(page);
      got += part;
      if (part.size() < page) break;
    }
    const harness::finished end = c.finish();
    EXPECT_EQ(end.err, "");
    EXPECT_TRUE(got == expected) << "output of " << got.size() << " bytes, expected "
                                 << expected.size();
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// The C library's poll() makes the poll system call on some machines and
// ppoll on others (aarch64), so both are interrupted.
constexpr const char* poll_interrupted = "poll,ppoll:error=EINTR:when=1";

// strace's words for a call that fails with `error`, or returns N when
// `error` is retval=N.
std::string fault_of(std::string_view error) {
  if (error.starts_with("retval=")) return std::string(error);
  return "error=" + std::string(error);
}

// strace makes one call fail, without running it, with a chosen error.  A
// first run without injection finds which call of that system call is the
// one on the descriptor in question: the loader and the sanitizers make
// calls of their own before the program's first.
TEST(ProgramFaults, SystemCallsThatFail) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  struct injection {
    which_program program = stdin_program;
    const char* syscall;
    int fd;
    int nth;
    const char* error;  // an errno name, or retval=N for a call that returns N
    std::string_view out;
    std::string_view err = {};
    int status = 0;
    const char* also = nullptr;  // a second injection
    // A call of another system call made to fail as well, found as the first
    // one is; a call that succeeds leaves errno as the failed one set it.
    const char* then_syscall = nullptr;
    int then_fd = 0;
    const char* then_error = nullptr;
  };
  // parclip_stdin reads "ab(c)" and "de" in two reads, then the end in a
  // third, and writes "ab" and "de"; parclip_old writes "abde" at once.
  const injection injections[] = {
      {.syscall = "read", .fd = 0, .nth = 1, .error = "EINTR", .out = "abde"},
      {.syscall = "read", .fd = 0, .nth = 2, .error = "EINTR", .out = "abde"},
      {.syscall = "read", .fd = 0, .nth = 3, .error = "EINTR", .out = "abde"},
      {.syscall = "read", .fd = 0, .nth = 1, .error = "EAGAIN", .out = "abde"},
      {.syscall = "read",
       .fd = 0,
       .nth = 1,
       .error = "EAGAIN",
       .out = "abde",
       .also = poll_interrupted},
      // A poll() that returns with nothing ready is waited on again.
      {.syscall = "read",
       .fd = 0,
       .nth = 1,
       .error = "EAGAIN",
       .out = "abde",
       .also = "poll,ppoll:retval=0:when=1"},
      {.syscall = "write", .fd = 1, .nth = 1, .error = "EINTR", .out = "abde"},
      {.syscall = "write", .fd = 1, .nth = 2, .error = "EAGAIN", .out = "abde"},
      {.syscall = "write",
       .fd = 1,
       .nth = 2,
       .error = "EAGAIN",
       .out = "abde",
       .also = poll_interrupted},
      {.syscall = "write",
       .fd = 1,
       .nth = 2,
       .error = "EAGAIN",
       .out = "abde",
       .also = "poll,ppoll:retval=0:when=1"},
      {.syscall = "read",
       .fd = 0,
       .nth = 1,
       .error = "EIO",
       .out = "",
       .err = "parclip_stdin: read error: Input/output error\n",
       .status = 2},
      {.syscall = "read",
       .fd = 0,
       .nth = 3,
       .error = "EIO",
       .out = "abde",
       .err = "parclip_stdin: read error: Input/output error\n",
       .status = 2},
      {.syscall = "write",
       .fd = 1,
       .nth = 2,
       .error = "EIO",
       .out = "ab",
       .err = "parclip_stdin: write error: Input/output error\n",
       .status = 2},
      {.syscall = "close",
       .fd = 1,
       .nth = 1,
       .error = "EIO",
       .out = "abde",
       .err = "parclip_stdin: write error: Input/output error\n",
       .status = 2},
      // Only EINTR and EAGAIN are tried again; any other failure is final.
      {.syscall = "write",
       .fd = 1,
       .nth = 2,
       .error = "EPERM",
       .out = "ab",
       .err = "parclip_stdin: write error: Operation not permitted\n",
       .status = 2},
      // A write that takes nothing names no cause, and "Success" would be a lie.
      {.syscall = "write",
       .fd = 1,
       .nth = 1,
       .error = "retval=0",
       .out = "",
       .err = "parclip_stdin: write error: Input/output error\n",
       .status = 2},
      {.syscall = "close",
       .fd = 1,
       .nth = 1,
       .error = "ENOSPC",
       .out = "abde",
       .err = "parclip_stdin: write error: No space left on device\n",
       .status = 2},
      // A poll() that fails is a failure of the read or write that waits.
      {.syscall = "read",
       .fd = 0,
       .nth = 1,
       .error = "EAGAIN",
       .out = "",
       .err = "parclip_stdin: read error: Cannot allocate memory\n",
       .status = 2,
       .also = "poll,ppoll:error=ENOMEM:when=1"},
      {.syscall = "write",
       .fd = 1,
       .nth = 2,
       .error = "EAGAIN",
       .out = "ab",
       .err = "parclip_stdin: write error: Cannot allocate memory\n",
       .status = 2,
       .also = "poll,ppoll:error=ENOMEM:when=1"},
      // A write that takes nothing is a failure whatever errno holds from before.
      {.syscall = "read",
       .fd = 0,
       .nth = 1,
       .error = "EINTR",
       .out = "",
       .err = "parclip_stdin: write error: Input/output error\n",
       .status = 2,
       .then_syscall = "write",
       .then_fd = 1,
       .then_error = "retval=0"},
      {.syscall = "read",
       .fd = 0,
       .nth = 1,
       .error = "EAGAIN",
       .out = "",
       .err = "parclip_stdin: write error: Input/output error\n",
       .status = 2,
       .then_syscall = "write",
       .then_fd = 1,
       .then_error = "retval=0"},
      {.program = argument_program,
       .syscall = "write",
       .fd = 1,
       .nth = 1,
       .error = "EINTR",
       .out = "abde"},
      {.program = argument_program,
       .syscall = "write",
       .fd = 1,
       .nth = 1,
       .error = "ENOSPC",
       .out = "",
       .err = "parclip_old: write error: No space left on device\n",
       .status = 2},
      {.program = argument_program,
       .syscall = "close",
       .fd = 1,
       .nth = 1,
       .error = "EIO",
       .out = "abde",
       .err = "parclip_old: write error: Input/output error\n",
       .status = 2},
      {.program = argument_program,
       .syscall = "write",
       .fd = 1,
       .nth = 1,
       .error = "retval=0",
       .out = "",
       .err = "parclip_old: write error: Input/output error\n",
       .status = 2},
      {.program = argument_program,
       .syscall = "close",
       .fd = 1,
       .nth = 1,
       .error = "ENOSPC",
       .out = "abde",
       .err = "parclip_old: write error: No space left on device\n",
       .status = 2},
  };
  for (const injection& i : injections) {
    SCOPED_TRACE(::testing::Message()
                 << name_of(i.program) << ", " << i.syscall << " #" << i.nth << " on " << i.fd
                 << " fails with " << i.error << (i.also != nullptr ? ", and " : "")
                 << (i.also != nullptr ? i.also : "")
                 << (i.then_syscall != nullptr ? ", then " : "")
                 << (i.then_syscall != nullptr ? i.then_syscall : ""));
    harness::launch how =
        i.program == stdin_program ? stdin_filter() : argument_filter({"ab(c)de"});
    how.env = tracer_env;
    const std::vector<std::string> pieces = i.program == stdin_program
                                                ? std::vector<std::string>{"ab(c)", "de"}
                                                : std::vector<std::string>{};

    const harness::temp_file trace;
    how.prefix = strace_command({.trace = trace.path(), .calls = "read,write,close"});
    ASSERT_EQ(harness::run(how, pieces).out, "abde");
    const int position = position_of_call(trace.path(), i.syscall, i.fd, i.nth);
    ASSERT_GT(position, 0) << "no such call in the trace:\n" << trace.contents();
    const int then_position = i.then_syscall == nullptr
                                  ? 0
                                  : position_of_call(trace.path(), i.then_syscall, i.then_fd, 1);
    ASSERT_EQ(then_position > 0, i.then_syscall != nullptr) << trace.contents();

    std::vector<std::string> injections = {std::string(i.syscall) + ":" + fault_of(i.error) +
                                           ":when=" + std::to_string(position)};
    if (i.also != nullptr) injections.emplace_back(i.also);
    if (i.then_syscall != nullptr) {
      injections.push_back(std::string(i.then_syscall) + ":" + fault_of(i.then_error) +
                           ":when=" + std::to_string(then_position));
    }
    how.prefix = strace_command(
        {.trace = trace.path(), .calls = "read,write,close,poll,ppoll", .injections = injections});
    const harness::finished end = harness::run(how, pieces);
    // Most of these failures leave the output as it was, so a run in which
    // one was never made would pass unnoticed.
    EXPECT_EQ(occurrences(trace.contents(), "(INJECTED)"),
              1 + (i.also != nullptr ? 1 : 0) + (i.then_syscall != nullptr ? 1 : 0))
        << trace.contents();
    EXPECT_EQ(end.out, i.out);
    EXPECT_EQ(end.err, i.err);
    EXPECT_EQ(end.how, exited_with(i.status));
  }
}

}  // namespace
}  // namespace parclip::program_runs

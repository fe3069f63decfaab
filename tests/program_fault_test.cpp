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
    which_program program;
    harness::stream_setup out;
    const char* text;
    std::string_view err;
    int status;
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
    std::string_view err;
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

const std::string strace_path = PARCLIP_STRACE_PATH;

// Under a tracer, LeakSanitizer cannot work and fails the run at its end.
const std::vector<std::string> tracer_env = {"ASAN_OPTIONS=detect_leaks=0"};

bool strace_works() {
  static const bool works = [] {
    if (strace_path.empty()) return false;
    harness::launch how = argument_filter({"x"});
    how.prefix = {strace_path, "-o", "/dev/null"};
    how.env = tracer_env;
    return harness::run(how).how == exited_with(0);
  }();
  return works;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// strace, writing the program's calls of mmap and read on `path` to `trace`.
std::vector<std::string> tracing_windows(const std::string& trace, const std::string& path) {
  return {strace_path, "-o", trace, "-P", path, "-e", "trace=mmap,read"};
}

// Mapped windows of the file, in a trace of strace -P.
std::size_t windows_mapped(const std::string& calls) {
  return occurrences(calls, "MAP_SHARED");
}

// Whether every window in a trace of strace -P was mapped at a multiple of
// 2 MiB, where a window cached in one huge page is mapped at one stroke.
bool windows_at_multiples_of_2_mib(const std::string& calls) {
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("mmap(") || line.find("MAP_SHARED") == std::string::npos) continue;
    if (std::stoull(line.substr(5), nullptr, 16) % (2 << 20) != 0) return false;
  }
  return true;
}

// The position of the nth call of `syscall` on `fd` among all calls of
// `syscall` in a trace of strace, as its inject=...:when= counts them; 0 if
// there is none.
int position_of_call(const std::string& trace_path, const std::string& syscall, int fd, int nth) {
  std::ifstream trace(trace_path);
  const std::string call = syscall + "(";
  const std::string on_fd = call + std::to_string(fd);
  int position = 0;
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind(call, 0) != 0) continue;
    ++position;
    const bool match =
        line.rfind(on_fd, 0) == 0 && (line[on_fd.size()] == ',' || line[on_fd.size()] == ')');
    if (match && --nth == 0) return position;
  }
  return 0;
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
    which_program program;
    const char* syscall;
    int fd;
    int nth;
    const char* error;  // an errno name, or retval=N for a call that returns N
    std::string_view out;
    std::string_view err;
    int status;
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
      {stdin_program, "read", 0, 1, "EINTR", "abde", "", 0},
      {stdin_program, "read", 0, 2, "EINTR", "abde", "", 0},
      {stdin_program, "read", 0, 3, "EINTR", "abde", "", 0},
      {stdin_program, "read", 0, 1, "EAGAIN", "abde", "", 0},
      {stdin_program, "read", 0, 1, "EAGAIN", "abde", "", 0, poll_interrupted},
      // A poll() that returns with nothing ready is waited on again.
      {stdin_program, "read", 0, 1, "EAGAIN", "abde", "", 0, "poll,ppoll:retval=0:when=1"},
      {stdin_program, "write", 1, 1, "EINTR", "abde", "", 0},
      {stdin_program, "write", 1, 2, "EAGAIN", "abde", "", 0},
      {stdin_program, "write", 1, 2, "EAGAIN", "abde", "", 0, poll_interrupted},
      {stdin_program, "write", 1, 2, "EAGAIN", "abde", "", 0, "poll,ppoll:retval=0:when=1"},
      {stdin_program, "read", 0, 1, "EIO", "", "parclip_stdin: read error: Input/output error\n",
       2},
      {stdin_program, "read", 0, 3, "EIO", "abde",
       "parclip_stdin: read error: Input/output error\n", 2},
      {stdin_program, "write", 1, 2, "EIO", "ab",
       "parclip_stdin: write error: Input/output error\n", 2},
      {stdin_program, "close", 1, 1, "EIO", "abde",
       "parclip_stdin: write error: Input/output error\n", 2},
      // Only EINTR and EAGAIN are tried again; any other failure is final.
      {stdin_program, "write", 1, 2, "EPERM", "ab",
       "parclip_stdin: write error: Operation not permitted\n", 2},
      // A write that takes nothing names no cause, and "Success" would be a lie.
      {stdin_program, "write", 1, 1, "retval=0", "",
       "parclip_stdin: write error: Input/output error\n", 2},
      {stdin_program, "close", 1, 1, "ENOSPC", "abde",
       "parclip_stdin: write error: No space left on device\n", 2},
      // A poll() that fails is a failure of the read or write that waits.
      {stdin_program, "read", 0, 1, "EAGAIN", "",
       "parclip_stdin: read error: Cannot allocate memory\n", 2, "poll,ppoll:error=ENOMEM:when=1"},
      {stdin_program, "write", 1, 2, "EAGAIN", "ab",
       "parclip_stdin: write error: Cannot allocate memory\n", 2, "poll,ppoll:error=ENOMEM:when=1"},
      // A write that takes nothing is a failure whatever errno holds from before.
      {stdin_program, "read", 0, 1, "EINTR", "", "parclip_stdin: write error: Input/output error\n",
       2, nullptr, "write", 1, "retval=0"},
      {stdin_program, "read", 0, 1, "EAGAIN", "",
       "parclip_stdin: write error: Input/output error\n", 2, nullptr, "write", 1, "retval=0"},
      {argument_program, "write", 1, 1, "EINTR", "abde", "", 0},
      {argument_program, "write", 1, 1, "ENOSPC", "",
       "parclip_old: write error: No space left on device\n", 2},
      {argument_program, "close", 1, 1, "EIO", "abde",
       "parclip_old: write error: Input/output error\n", 2},
      {argument_program, "write", 1, 1, "retval=0", "",
       "parclip_old: write error: Input/output error\n", 2},
      {argument_program, "close", 1, 1, "ENOSPC", "abde",
       "parclip_old: write error: No space left on device\n", 2},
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
    how.prefix = {strace_path, "-o", trace.path(), "-e", "trace=read,write,close"};
    ASSERT_EQ(harness::run(how, pieces).out, "abde");
    const int position = position_of_call(trace.path(), i.syscall, i.fd, i.nth);
    ASSERT_GT(position, 0) << "no such call in the trace:\n" << trace.contents();
    const int then_position = i.then_syscall == nullptr
                                  ? 0
                                  : position_of_call(trace.path(), i.then_syscall, i.then_fd, 1);
    ASSERT_EQ(then_position > 0, i.then_syscall != nullptr) << trace.contents();

    how.prefix = {strace_path,
                  "-o",
                  trace.path(),
                  "-e",
                  "trace=read,write,close,poll,ppoll",
                  "-e",
                  std::string("inject=") + i.syscall + ":" + fault_of(i.error) +
                      ":when=" + std::to_string(position)};
    if (i.also != nullptr)
      how.prefix.insert(how.prefix.end(), {"-e", std::string("inject=") + i.also});
    if (i.then_syscall != nullptr) {
      how.prefix.insert(how.prefix.end(), {"-e", std::string("inject=") + i.then_syscall + ":" +
                                                     fault_of(i.then_error) +
                                                     ":when=" + std::to_string(then_position)});
    }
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

// A long file on standard input is mapped window by window.  When a window
// cannot be mapped, or where the file stands cannot be found, read() takes
// the file on from what has been written; when the offset cannot be put
// back at the end of what the windows held, that is a read error.  strace
// -P sees only the calls on the file itself.
TEST(ProgramFaults, MappingThatFails) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  struct injection {
    const char* name;
    const char* inject;
    std::string_view err;
    int status;
  };
  const injection injections[] = {
      {"the first window is not mapped", "mmap:error=ENOMEM:when=1", "", 0},
      {"the second window is not mapped", "mmap:error=ENOMEM:when=2", "", 0},
      {"the offset cannot be found", "lseek:error=EIO:when=1", "", 0},
      {"the offset cannot be put back", "lseek:error=EIO:when=2",
       "parclip_stdin: read error: Input/output error\n", 2},
  };
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const harness::temp_file input(mixed_text((5 << 20) + 12'345, 31), mapping_dir());
  let_rest({input.path()});
  const std::string expected = filtered(input.contents());
  for (const injection& i : injections) {
    SCOPED_TRACE(i.name);
    const harness::temp_file trace;
    harness::launch how = stdin_filter();
    how.env = tracer_env;
    how.in = harness::opened(input.path(), O_RDONLY);
    how.prefix = {strace_path,
                  "-o",
                  trace.path(),
                  "-P",
                  input.path(),
                  "-e",
                  "trace=mmap,lseek,read",
                  "-e",
                  std::string("inject=") + i.inject};
    const harness::finished end = harness::run(how);
    EXPECT_NE(trace.contents().find("(INJECTED)"), std::string::npos) << trace.contents();
    EXPECT_TRUE(end.out == expected)
        << "output of " << end.out.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(end.err, i.err);
    EXPECT_EQ(end.how, exited_with(i.status));
  }
}

long minor_faults_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The faults each of windows 9 to 16 of the file takes, mapped in this
// process at a multiple of 2 MiB and read page by page: what parclip_stdin
// finds of it.  Empty when it cannot be mapped.
std::vector<long> faults_of_counted_windows(const std::string& path, std::size_t size) {
  constexpr std::size_t window = 2 << 20;
  void* const range = mmap(nullptr, size + window, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (range == MAP_FAILED) return {};
  const auto first = reinterpret_cast<std::uintptr_t>(range);
  void* const aligned = reinterpret_cast<void*>((first + window - 1) / window * window);
  const int fd = open(path.c_str(), O_RDONLY);
  void* const mapped =
      fd < 0 ? MAP_FAILED : mmap(aligned, size, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (fd >= 0) close(fd);
  std::vector<long> faults;
  const auto* bytes = static_cast<const volatile unsigned char*>(aligned);
  for (std::size_t w = 8; mapped != MAP_FAILED && w < 16; ++w) {
    const long before = minor_faults_so_far();
    for (std::size_t at = w * window; at < (w + 1) * window; at += 4096) {
      static_cast<void>(bytes[at]);
    }
    faults.push_back(minor_faults_so_far() - before);
  }
  munmap(range, size + window);
  return faults;
}

// Whether each of the counted windows takes at least `least` faults, or
// fewer than `fewer_than`.
bool every_counted_window_takes(const std::vector<long>& faults, long least, long fewer_than) {
  return !faults.empty() && std::all_of(faults.begin(), faults.end(),
                                        [&](long f) { return f >= least && f < fewer_than; });
}

// Writes `text` to the file at `path` in pieces of `piece` bytes, as a
// program that writes it bit by bit does: the page cache then holds it in
// pieces that size.
void write_in_pieces(const std::string& path, std::string_view text, std::size_t piece) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t take = std::min(piece, text.size() - at);
    ASSERT_EQ(write(fd, text.data() + at, take), static_cast<ssize_t>(take));
  }
  close(fd);
}

// A file cached in small pieces takes many faults in every window, and is
// read with read() once the windows that tell it from a file at rest have
// been counted: 16 windows mapped, then reads, and the same output.
TEST(ProgramFaults, AFileCachedInSmallPiecesIsReadAfterItsFirstWindows) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  constexpr std::size_t size = 40 << 20;
  const std::string text = mixed_text(size, 37);
  const harness::temp_file input({}, mapping_dir());
  write_in_pieces(input.path(), text, 16 << 10);
  let_rest({input.path()});
  if (!every_counted_window_takes(faults_of_counted_windows(input.path(), size), 8, 1000)) {
    GTEST_SKIP() << "this system does not cache a file written in 16 KiB pieces so";
  }
  const harness::temp_file trace;
  harness::launch how = stdin_filter();
  how.env = tracer_env;
  how.in = harness::opened(input.path(), O_RDONLY);
  how.prefix = tracing_windows(trace.path(), input.path());
  const harness::finished end = harness::run(how);
  EXPECT_TRUE(end.out == filtered(text)) << "output of " << end.out.size() << " bytes";
  EXPECT_EQ(end.how, exited_with(0));
  const std::string calls = trace.contents();
  EXPECT_EQ(windows_mapped(calls), 16u) << calls;
  EXPECT_GT(occurrences(calls, "read(0,"), 0u) << calls;
}

// A file rewritten in place, the same bytes over the same bytes, keeps its
// size but not its change time: the program stops mapping it at the next
// piece and reads the rest.
TEST(ProgramFaults, AFileRewrittenInPlaceWhileMappedIsReadFromThere) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string text = mixed_text(3 * (2 << 20) + 4321, 43);
  const harness::temp_file input(text, mapping_dir());
  let_rest({input.path()});
  const harness::temp_file trace;
  harness::launch how = stdin_filter_paused_in(input.path());
  how.env = tracer_env;
  how.prefix = tracing_windows(trace.path(), input.path());
  harness::child child(how);
  std::string out = child.read_out(1);
  ASSERT_EQ(out.size(), 1u);
  {
    const int fd = open(input.path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t at = 5 << 20;
    ASSERT_EQ(pwrite(fd, text.data() + at, 100, at), 100);
    close(fd);
  }
  const harness::finished end = child.finish();
  out += end.out;
  EXPECT_TRUE(out == filtered(text)) << "output of " << out.size() << " bytes";
  EXPECT_EQ(end.how, exited_with(0));
  EXPECT_EQ(windows_mapped(trace.contents()), 1u) << trace.contents();
}

// A file at rest, read back from the disk into pieces of 2 MiB, is mapped to
// its end: its windows take a fault or two each, far from the many of small
// pieces.  Where this system does not cache a file read back so, there is
// nothing to see.
TEST(ProgramFaults, AFileAtRestInHugePagesIsMappedToItsEnd) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's faults on its own memory hide the file's";
#endif
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  constexpr std::size_t size = 40 << 20;
  const harness::temp_file input(mixed_text(size, 47), mapping_dir());
  {
    const int fd = open(input.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> piece(128 << 10);  // as cat reads
    while (read(fd, piece.data(), piece.size()) > 0) {
    }
    close(fd);
  }
  if (!every_counted_window_takes(faults_of_counted_windows(input.path(), size), 0, 8)) {
    GTEST_SKIP() << "this system caches a file read back in small pieces";
  }
  let_rest({input.path()});
  const harness::temp_file trace;
  harness::launch how = stdin_filter();
  how.env = tracer_env;
  how.in = harness::opened(input.path(), O_RDONLY);
  how.prefix = tracing_windows(trace.path(), input.path());
  const harness::finished end = harness::run(how);
  EXPECT_TRUE(end.out == filtered(input.contents())) << "output of " << end.out.size() << " bytes";
  EXPECT_EQ(end.how, exited_with(0));
  EXPECT_EQ(windows_mapped(trace.contents()), size / (2 << 20)) << trace.contents();
}

const std::string shim_path = PARCLIP_SHIM_PATH;

// Whether the tests may mount file systems where they can (not in a package
// build).
constexpr bool tests_may_mount = PARCLIP_TESTS_MOUNT;

// With the preload library loaded first, AddressSanitizer must be told not
// to insist on coming first itself.
const std::string shim_sanitizer_options =
    "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:handle_sigbus=0";

// Loads tests/preload_shim.cpp into the program, doing `modes`.  Under
// strace the library is given to the program only, not to strace.
void load_shim(harness::launch& how, const std::string& modes) {
  how.env = {shim_sanitizer_options};
  const std::vector<std::string> shim_env = {"LD_PRELOAD=" + shim_path, "PARCLIP_SHIM=" + modes};
  if (how.prefix.empty()) {
    how.env.insert(how.env.end(), shim_env.begin(), shim_env.end());
    return;
  }
  auto at = how.prefix.begin() + 1;
  for (const std::string& entry : shim_env) at = how.prefix.insert(at, {"-E", entry}) + 2;
}

bool shim_works() {
  static const bool works = [] {
    if (shim_path.empty()) return false;
    const harness::temp_file input("a(b)c");
    harness::launch how = stdin_filter();
    how.in = harness::opened(input.path(), O_RDONLY);
    load_shim(how, "empty_at_first_read");
    const harness::finished end = harness::run(how);
    return end.how == exited_with(255) && end.out.empty();
  }();
  return works;
}

constexpr const char* no_shim =
    "no preload library here (the programs are linked statically or run under an emulator, or "
    "the library does not load)";

// The position among the calls of `syscall` in a trace of strace of the
// first call whose line starts with `call` and that comes after a line that
// starts with `after` (anywhere, when `after` is empty); 0 if there is none.
int position_of(const std::string& trace_path, const std::string& syscall, std::string_view call,
                std::string_view after = {}) {
  std::ifstream trace(trace_path);
  int position = 0;
  bool past = after.empty();
  for (std::string line; std::getline(trace, line);) {
    const bool of_syscall = line.starts_with(syscall + "(");
    if (of_syscall) ++position;
    if (past && of_syscall && line.starts_with(call)) return position;
    if (!past && line.starts_with(after)) past = true;
  }
  return 0;
}

// The program that strace runs as `tracer`, or -1 once the wait runs out.
pid_t tracee_of(pid_t tracer) {
  const auto deadline = harness::clock::now() + harness::patience;
  while (harness::clock::now() < deadline) {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                           "/children");
    pid_t pid = -1;
    if (children >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

bool is_tmpfs(const std::string& dir) {
  struct statfs fs;
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// What the program must rest on before it maps a file, each broken on
// purpose: a file changed less than two seconds before, or whose age the
// clock cannot tell, or that does not lie on a local disk file system, is
// read with read() from its start, with no window of it mapped.  The clock
// the shim sets puts the line exactly: two seconds after the change maps.
TEST(ProgramFaults, OnlyAFileAtRestOnADiskFileSystemIsMapped) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string text = mixed_text((5 << 20) + 12'345, 53);
  const std::string expected = filtered(text);
  constexpr std::size_t windows = 3;
  const harness::temp_file at_rest(text, mapping_dir());
  const bool tmpfs_here = is_tmpfs("/dev/shm");
  const harness::temp_file on_tmpfs(tmpfs_here ? text : "", tmpfs_here ? "/dev/shm" : "");
  let_rest({at_rest.path(), on_tmpfs.path()});
  struct run_on {
    const char* name;
    bool mapped;
    const char* inject = nullptr;  // on the file itself
    const char* shim = nullptr;
    enum { rested, on_tmpfs, nearly_rested, just_written } file = rested;
  };
  std::vector<run_on> runs = {
      {"a file changed 1.3 s before", false, nullptr, nullptr, run_on::nearly_rested},
      {"a file just written", false, nullptr, nullptr, run_on::just_written},
      {"a file at rest", true},
      {"a file at rest whose file system is not found", false, "fstatfs:error=EIO:when=1"},
  };
  if (tmpfs_here)
    runs.push_back({"a file at rest on tmpfs", false, nullptr, nullptr, run_on::on_tmpfs});
  const run_on with_the_clock_set[] = {
      {"a file at rest, the clock failing", false, nullptr, "clock_fails"},
      {"a file at rest, the clock reading 0", false, nullptr, "clock_at_epoch"},
      {"the clock reading before the change", false, nullptr, "clock_after_change=-1"},
      {"the clock reading 1 ns short of two seconds after the change", false, nullptr,
       "clock_after_change=1999999999", run_on::just_written},
      {"the clock reading two seconds after the change", true, nullptr,
       "clock_after_change=2000000000", run_on::just_written},
      // The range reserved for the window is trimmed to a multiple of 2 MiB.
      {"a file at rest, the window's range reserved at a multiple of 2 MiB", true, nullptr,
       "reserve_aligned"},
      {"a file at rest, the window's range reserved a page past a multiple of 2 MiB", true, nullptr,
       "reserve_misaligned"},
  };
  if (shim_works()) {
    for (const run_on& r : with_the_clock_set) runs.push_back(r);
  }
  for (const run_on& r : runs) {
    SCOPED_TRACE(r.name);
    std::optional<harness::temp_file> fresh;
    std::string path = r.file == run_on::on_tmpfs ? on_tmpfs.path() : at_rest.path();
    if (r.file == run_on::nearly_rested || r.file == run_on::just_written) {
      fresh.emplace(text, mapping_dir());
      path = fresh->path();
      if (r.file == run_on::nearly_rested) let_rest({path}, std::chrono::milliseconds(1300));
    }
    const harness::temp_file trace;
    harness::launch how = stdin_filter();
    how.env = tracer_env;
    how.in = harness::opened(path, O_RDONLY);
    how.prefix = {strace_path, "-o", trace.path(), "-P", path, "-e", "trace=mmap,read,fstatfs"};
    if (r.inject != nullptr)
      how.prefix.insert(how.prefix.end(), {"-e", std::string("inject=") + r.inject});
    if (r.shim != nullptr) load_shim(how, r.shim);
    const harness::finished end = harness::run(how);
    const std::string calls = trace.contents();
    EXPECT_TRUE(end.out == expected) << "output of " << end.out.size() << " bytes";
    EXPECT_EQ(end.how, exited_with(0));
    EXPECT_EQ(windows_mapped(calls), r.mapped ? windows : 0) << calls;
    EXPECT_TRUE(windows_at_multiples_of_2_mib(calls)) << calls;
    EXPECT_EQ(occurrences(calls, "(INJECTED)"), r.inject != nullptr ? 1u : 0u) << calls;
  }
}

// A long file emptied before any of it is filtered or read has given no
// byte, so the program shows its usage, whichever way it came to read the
// file: because mapping it was not tried, or failed, or was given up.  The
// shim empties the file just before the first read(), or just after the
// first window is mapped; strace makes a call of the setting up fail.
TEST(ProgramFaults, AFileEmptiedBeforeAnyOfItIsReadShowsTheUsage) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  if (!shim_works()) GTEST_SKIP() << no_shim;
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  struct emptied {
    const char* name;
    const char* shim;
    const char* fails = nullptr;  // the call made to fail: a syscall, then its line's start
    const char* call = nullptr;
    const char* after = nullptr;  // the line that comes before that call
    enum { rested, on_tmpfs, just_written } file = rested;
  };
  const bool tmpfs_here = is_tmpfs("/dev/shm");
  std::vector<emptied> runs = {
      {"just written", "empty_at_first_read", nullptr, nullptr, nullptr, emptied::just_written},
      {"the clock failing", "clock_fails,empty_at_first_read"},
      {"the clock reading 0", "clock_at_epoch,empty_at_first_read"},
      {"its file system not found", "empty_at_first_read", "fstatfs", "fstatfs(0,"},
      {"no address range for a window", "empty_at_first_read", "mmap",
       "mmap(NULL, 4194304, PROT_NONE,"},
      {"SIGBUS not unblocked", "empty_at_first_read", "rt_sigprocmask",
       "rt_sigprocmask(SIG_UNBLOCK, [BUS]"},
      {"SIGBUS not caught", "empty_at_first_read", "rt_sigaction", "rt_sigaction(SIGBUS,",
       "rt_sigprocmask(SIG_UNBLOCK, [BUS]"},
      {"emptied once its first window is mapped", "cut_after_window=1:0"},
  };
  if (tmpfs_here) {
    runs.push_back(
        {"on tmpfs", "empty_at_first_read", nullptr, nullptr, nullptr, emptied::on_tmpfs});
  }
  const std::string text = mixed_text((3 << 20) + 777, 59);
  std::deque<harness::temp_file> files;
  std::vector<std::string> paths;
  for (const emptied& e : runs) {
    if (e.file == emptied::just_written) {
      paths.emplace_back();
      continue;
    }
    files.emplace_back(text, e.file == emptied::on_tmpfs ? "/dev/shm" : mapping_dir());
    paths.push_back(files.back().path());
  }
  files.emplace_back(text, mapping_dir());  // filtered whole before the first read
  const std::string whole_path = files.back().path();
  let_rest({paths.begin(), paths.end()});
  let_rest({whole_path});

  const harness::temp_file trace;
  const auto traced = [&](const std::string& path, const std::string& shim) {
    harness::launch how = stdin_filter();
    how.in = harness::opened(path, O_RDONLY);
    how.prefix = {strace_path, "-o", trace.path(), "-e",
                  "trace=mmap,rt_sigprocmask,rt_sigaction,fstatfs"};
    load_shim(how, shim);
    return how;
  };
  // The whole file is mapped and filtered before the first read() empties it.
  const harness::finished whole = harness::run(traced(whole_path, "empty_at_first_read"));
  ASSERT_TRUE(whole.out == filtered(text)) << "output of " << whole.out.size() << " bytes";
  ASSERT_EQ(whole.how, exited_with(0));
  ASSERT_GT(windows_mapped(trace.contents()), 0u) << trace.contents();
  const std::string calls_of_a_mapped_run = trace.contents();
  const harness::temp_file mapped_trace(calls_of_a_mapped_run);

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const emptied& e = runs[i];
    SCOPED_TRACE(e.name);
    std::optional<harness::temp_file> fresh;
    std::string path = paths[i];
    if (e.file == emptied::just_written) {
      fresh.emplace(text, mapping_dir());
      path = fresh->path();
    }
    harness::launch how = traced(path, e.shim);
    if (e.fails != nullptr) {
      const int position =
          position_of(mapped_trace.path(), e.fails, e.call, e.after != nullptr ? e.after : "");
      ASSERT_GT(position, 0) << calls_of_a_mapped_run;
      how.prefix.insert(how.prefix.end(),
                        {"-e", std::string("inject=") + e.fails +
                                   ":error=EINVAL:when=" + std::to_string(position)});
    }
    const harness::finished end = harness::run(how);
    EXPECT_TRUE(end.out.empty()) << "output of " << end.out.size() << " bytes";
    EXPECT_EQ(end.err, stdin_filter_usage);
    EXPECT_EQ(end.how, exited_with(255));
    EXPECT_EQ(occurrences(trace.contents(), "(INJECTED)"), e.fails != nullptr ? 1u : 0u)
        << trace.contents();
  }
}

// The shim cuts the file just after a window of it is mapped: the pages of
// the window past the new end fault, the first of them may be the window's
// first byte, and the program gives what reading the cut file gives.
TEST(ProgramFaults, AFileCutJustAfterAWindowIsMappedGivesWhatReadingGives) {
  if (!shim_works()) GTEST_SKIP() << no_shim;
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  constexpr std::size_t window = 2 << 20;
  struct cut {
    int after_window;
    std::size_t size;
  };
  const cut cuts[] = {
      {2, window},  // the fault is on the first byte of the second window
      {2, window + 1}, {2, window + 4096}, {1, 3 * 4096 + 5}, {1, 1},
  };
  const std::string text = mixed_text(2 * window + 300'001, 61);
  std::deque<harness::temp_file> files;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cuts); ++i) {
    files.emplace_back(text, mapping_dir());
    paths.push_back(files.back().path());
  }
  let_rest(paths);
  for (std::size_t i = 0; i < std::size(cuts); ++i) {
    const cut& c = cuts[i];
    SCOPED_TRACE(::testing::Message() << "cut to " << c.size << " after window " << c.after_window);
    harness::launch how = stdin_filter();
    how.in = harness::opened(paths[i], O_RDONLY);
    load_shim(how,
              "cut_after_window=" + std::to_string(c.after_window) + ":" + std::to_string(c.size));
    const harness::finished end = harness::run(how);
    const std::string expected = filtered(std::string_view(text).substr(0, c.size));
    EXPECT_TRUE(end.out == expected)
        << "output of " << end.out.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// A fault at an address outside the window is no sign that the file
// shrank: the program ends by SIGBUS, as it would without the handler.  The
// shim makes one at the first byte past the window, just after the window is
// mapped.
TEST(ProgramFaults, AFaultOutsideTheWindowEndsTheProgram) {
  if (!shim_works()) GTEST_SKIP() << no_shim;
  if (emulated) GTEST_SKIP() << "the emulator's own signal handling stands between";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const harness::temp_file input(mixed_text((4 << 20) + 99, 79), mapping_dir());
  let_rest({input.path()});
  for (const int window : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "after window " << window);
    harness::launch how = stdin_filter();
    how.in = harness::opened(input.path(), O_RDONLY);
    load_shim(how, "fault_after_window=" + std::to_string(window));
    const harness::finished end = harness::run(how);
    EXPECT_EQ(end.how, killed_by(SIGBUS));
    EXPECT_TRUE(filtered(input.contents()).starts_with(end.out))
        << "output of " << end.out.size() << " bytes";
  }
}

// Where SIGBUS cannot be unblocked or caught, the file is read with read(),
// with SIGBUS and the rest of the mask as they were: a file that shrinks
// gives what reading gives, and a SIGBUS sent stays pending in a program
// that started with it blocked and ends one that did not.
TEST(ProgramFaults, WhereSigbusCannotBeCaughtTheFileIsRead) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  if (emulated) GTEST_SKIP() << "the emulator's own signal handling stands between";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  struct failure {
    const char* name;
    const char* syscall;
    const char* call;
    const char* after;
  };
  const failure failures[] = {
      {"SIGBUS not unblocked", "rt_sigprocmask", "rt_sigprocmask(SIG_UNBLOCK, [BUS]", ""},
      {"SIGBUS not caught", "rt_sigaction", "rt_sigaction(SIGBUS,",
       "rt_sigprocmask(SIG_UNBLOCK, [BUS]"},
  };
  constexpr std::size_t piece = 512 << 10;
  const std::string text = mixed_text(2 * (2 << 20) + 300'001, 67);
  const std::size_t new_size = piece + 100;  // a mapped program would fault in its second piece
  std::deque<harness::temp_file> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    files.emplace_back(text, mapping_dir());
    paths.push_back(files.back().path());
  }
  let_rest(paths);
  const std::string& kept = paths[4];  // never changed

  const harness::temp_file trace;
  const auto traced = [&](const std::string& path, bool bus_blocked) {
    harness::launch how = stdin_filter_paused_in(path);
    how.env = {shim_sanitizer_options};
    how.blocked_signals = blocked_at_start(bus_blocked);
    how.prefix = {strace_path, "-o", trace.path(), "-e", "trace=mmap,rt_sigprocmask,rt_sigaction"};
    return how;
  };
  ASSERT_EQ(harness::run(traced(kept, false)).how, exited_with(0));
  const std::string calls_of_a_mapped_run = trace.contents();
  const harness::temp_file mapped_trace(calls_of_a_mapped_run);

  int shrinking = 0;
  for (const failure& f : failures) {
    const int position = position_of(mapped_trace.path(), f.syscall, f.call, f.after);
    ASSERT_GT(position, 0) << calls_of_a_mapped_run;
    const std::string inject =
        std::string("inject=") + f.syscall + ":error=EINVAL:when=" + std::to_string(position);
    for (const bool bus_blocked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << f.name << ", started with SIGBUS "
                                        << (bus_blocked ? "blocked" : "unblocked"));
      const unsigned long long mask_at_start = set_of(blocked_at_start(bus_blocked));
      {
        SCOPED_TRACE("the file shrinks");
        const std::string& path = paths[shrinking++];
        harness::launch how = traced(path, bus_blocked);
        how.prefix.insert(how.prefix.end(), {"-e", inject});
        harness::child child(how);
        std::string out = child.read_out(1);
        ASSERT_EQ(out.size(), 1u);
        const pid_t program = tracee_of(child.pid());
        ASSERT_GT(program, 0);
        EXPECT_EQ(signal_set(program, "SigBlk"), mask_at_start);
        EXPECT_EQ(mapped_address(program, path), nullptr);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(new_size)), 0);
        const harness::finished end = child.finish();
        out += end.out;
        EXPECT_TRUE(out == filtered(std::string_view(text).substr(0, new_size)))
            << "output of " << out.size() << " bytes";
        EXPECT_EQ(end.err, "");
        EXPECT_EQ(end.how, exited_with(0));
        EXPECT_EQ(occurrences(trace.contents(), "(INJECTED)"), 1u) << trace.contents();
      }
      {
        SCOPED_TRACE("a SIGBUS is sent");
        harness::launch how = traced(kept, bus_blocked);
        how.prefix.insert(how.prefix.end(), {"-e", inject});
        harness::child child(how);
        std::string out = child.read_out(1);
        ASSERT_EQ(out.size(), 1u);
        const pid_t program = tracee_of(child.pid());
        ASSERT_GT(program, 0);
        ASSERT_EQ(kill(program, SIGBUS), 0);
        const harness::finished end = child.finish();
        out += end.out;
        if (bus_blocked) {
          EXPECT_EQ(end.how, exited_with(0));
          EXPECT_TRUE(out == filtered(text)) << "output of " << out.size() << " bytes";
          EXPECT_EQ(end.err, "");
        } else {
          EXPECT_EQ(end.how, killed_by(SIGBUS));
        }
      }
    }
  }
}

// Puts this process in a mount namespace of its own, once, so that what a
// test mounts is seen only by it and the programs it starts, and goes away
// with them however the test ends (killed by a timeout, say).
bool in_a_mount_namespace_of_its_own() {
  static const bool done =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return done;
}

// A tmpfs of huge pages mounted for one test, unmounted and removed when it
// goes; `reason` says why there is none.
class huge_tmpfs {
 public:
  huge_tmpfs() {
    if (!tests_may_mount) {
      reason = "this build's tests mount nothing (PARCLIP_TESTS_MOUNT is off)";
      return;
    }
    if (!in_a_mount_namespace_of_its_own()) {
      reason = "no mount namespace of its own for a tmpfs (not root?)";
      return;
    }
    dir_ = (mapping_dir().empty() ? std::string("/tmp") : mapping_dir()) + "/parclip_huge_XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) {
      reason = "no folder for a mount point";
      dir_.clear();
    } else if (mount("parclip_test", dir_.c_str(), "tmpfs", 0, "size=64m,huge=always") != 0) {
      reason = std::string("no tmpfs can be mounted here (") + strerror(errno) + ")";
    } else {
      mounted_ = true;
    }
  }
  ~huge_tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  huge_tmpfs(const huge_tmpfs&) = delete;
  huge_tmpfs& operator=(const huge_tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  std::string reason;

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A sparse file on tmpfs is read, not mapped: a mapped hole there would take
// a page of memory that stays with the file (on a tmpfs of huge pages, 2 MiB
// a window), where read() takes none.  Tried on /dev/shm and, where this
// process may mount one, on a tmpfs mounted with huge=always.
TEST(ProgramFaults, ASparseFileOnTmpfsTakesNoMemory) {
  struct place {
    std::string dir;
    std::string name;
  };
  std::vector<place> places;
  if (is_tmpfs("/dev/shm")) places.push_back({"/dev/shm", "/dev/shm"});
  const huge_tmpfs huge;
  if (huge.mounted()) places.push_back({huge.dir(), "a tmpfs mounted huge=always"});
  if (places.empty()) GTEST_SKIP() << "/dev/shm is not tmpfs, and " << huge.reason;
  if (!huge.mounted()) std::cout << "[ NOTE     ] " << huge.reason << "\n";
  constexpr off_t size = off_t{1} << 30;
  std::deque<harness::temp_file> files;
  std::vector<std::string> paths;
  for (const place& p : places) {
    files.emplace_back("", p.dir);
    paths.push_back(files.back().path());
    ASSERT_EQ(truncate(paths.back().c_str(), size), 0);
  }
  let_rest(paths);  // so that the rest is not why it is read
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(places[i].name);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(paths[i].c_str(), &before), 0);
    harness::launch how = stdin_filter();
    how.in = harness::opened(paths[i], O_RDONLY);
    how.out = harness::opened("/dev/null", O_WRONLY);
    const harness::finished end = harness::run(how);
    ASSERT_EQ(stat(paths[i].c_str(), &after), 0);
    EXPECT_EQ(end.how, exited_with(0));
    EXPECT_EQ(after.st_blocks, before.st_blocks);
  }
}

// The first of `names` that is an executable file, or empty.
std::string executable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (access(name, X_OK) == 0) return name;
  }
  return {};
}

std::string shell_quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An ext4 made with 128-byte inodes, whose change times are whole seconds,
// in an image file loop-mounted for one test; unmounted and removed when it
// goes.  `reason` says why there is none.
class whole_second_ext4 {
 public:
  whole_second_ext4() {
    if (!tests_may_mount) {
      reason = "this build's tests mount nothing (PARCLIP_TESTS_MOUNT is off)";
      return;
    }
    const std::string mkfs = executable({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
    const std::string mount_command = executable({"/usr/bin/mount", "/bin/mount"});
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 || mkfs.empty() ||
        mount_command.empty()) {
      reason = "a loop-mounted file system needs root, /dev/loop-control, mkfs.ext4 and mount";
      return;
    }
    if (!in_a_mount_namespace_of_its_own()) {
      reason = "no mount namespace of its own for a loop mount";
      return;
    }
    const std::string base = mapping_dir().empty() ? "/tmp" : mapping_dir();
    image_ = base + "/parclip_ext4_XXXXXX";
    const int fd = mkstemp(image_.data());
    if (fd < 0 || ftruncate(fd, 64 << 20) != 0) {
      reason = "cannot make an image file in " + base;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    dir_ = base + "/parclip_mnt_XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) {
      reason = "cannot make a folder in " + base;
      dir_.clear();
      return;
    }
    const std::string make = mkfs + " -q -F -I 128 " + shell_quoted(image_) + " >/dev/null 2>&1";
    const std::string attach = mount_command + " -o loop " + shell_quoted(image_) + " " +
                               shell_quoted(dir_) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      reason = "mkfs.ext4 -I 128 failed";
    } else if (std::system(attach.c_str()) != 0) {
      reason = "mount -o loop failed (no loop device free, or not allowed here)";
    } else {
      mounted_ = true;
      unlink(image_.c_str());  // the loop device holds it until it is unmounted
      image_.clear();
    }
  }
  ~whole_second_ext4() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
    if (!image_.empty()) unlink(image_.c_str());
  }
  whole_second_ext4(const whole_second_ext4&) = delete;
  whole_second_ext4& operator=(const whole_second_ext4&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  std::string reason;

 private:
  std::string image_, dir_;
  bool mounted_ = false;
};

// Sleeps until the start of the next second of the clock that stamps
// changes, so that what a test does next falls in one second.
void wait_for_a_new_second() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec) +
                              std::chrono::milliseconds(5));
}

// Where change times are whole seconds, a file cut and written back within
// one second keeps its size and change time.  strace holds the program in
// the check after the piece it filtered while the file was short, and the
// file is written back meanwhile: from a file changed within two seconds
// that piece would have kept the zeros of the cut page.  A file just written
// is read, and one at rest is stamped anew by the cut, so both give the
// file's bytes.
TEST(ProgramFaults, AFileCutAndWrittenBackInOneSecondGivesItsBytesOnWholeSecondTimes) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  if (emulated) GTEST_SKIP() << "the emulator's own calls hide which check strace must hold";
  const whole_second_ext4 fs;
  if (!fs.mounted()) GTEST_SKIP() << fs.reason;
  constexpr std::size_t piece = 512 << 10;
  constexpr std::size_t cut = (1 << 20) - 2000;  // in the second piece, part way into a page
  const std::string text = mixed_text((4 << 20) + 123'457, 71);
  const std::string expected = filtered(text);
  const std::size_t first_piece_out = filtered(std::string_view(text).substr(0, piece)).size();
  std::deque<harness::temp_file> rested;
  for (int i = 0; i < 3; ++i) rested.emplace_back(text, fs.dir());
  let_rest({rested[0].path(), rested[1].path(), rested[2].path()});

  // The check after the second piece, in a run that maps the file whole.
  const harness::temp_file trace;
  harness::launch mapped_run = stdin_filter();
  mapped_run.env = tracer_env;
  mapped_run.in = harness::opened(rested[2].path(), O_RDONLY);
  mapped_run.prefix = {strace_path, "-o", trace.path(), "-e", "trace=newfstatat,fstat,mmap"};
  ASSERT_EQ(harness::run(mapped_run).out, expected);
  ASSERT_GT(windows_mapped(trace.contents()), 0u) << trace.contents();
  std::string check = "newfstatat";
  int position = position_of_call(trace.path(), check, 0, 3);
  if (position == 0) position = position_of_call(trace.path(), check = "fstat", 0, 3);
  ASSERT_GT(position, 0) << trace.contents();

  for (int run = 0; run < 4; ++run) {
    const bool at_rest = run < 2;
    SCOPED_TRACE(::testing::Message() << (at_rest ? "at rest" : "just written") << ", run " << run);
    std::optional<harness::temp_file> fresh;
    if (!at_rest) {
      wait_for_a_new_second();
      fresh.emplace(text, fs.dir());
    }
    const std::string& path = at_rest ? rested[run].path() : fresh->path();
    harness::launch how = stdin_filter_paused_in(path);
    how.env = tracer_env;
    how.prefix = {strace_path,
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=" + check,
                  "-e",
                  "inject=" + check + ":delay_enter=400000:when=" + std::to_string(position)};
    harness::child child(how);
    std::string out = child.read_out(1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    out += child.read_out(first_piece_out - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data() + cut, text.size() - cut, static_cast<off_t>(cut)),
              static_cast<ssize_t>(text.size() - cut));
    close(fd);
    const harness::finished end = child.finish();
    out += end.out;
    const auto first = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
    EXPECT_TRUE(out == expected) << "output of " << out.size() << " bytes, expected "
                                 << expected.size() << ", first difference at "
                                 << first.first - out.begin();
    EXPECT_EQ(end.how, exited_with(0));
  }
}

}  // namespace
}  // namespace parclip::program_runs

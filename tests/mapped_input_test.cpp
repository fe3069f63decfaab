// SPDX-License-Identifier: MIT
// parclip_stdin on a long file, which it maps window by window: the output
// against the file's own filtered text wherever it is cut, rewritten or
// faults; the signal mask and SIGBUS as the program found them; and the
// conditions it maps a file under (at rest, on a local disk file system,
// SIGBUS catchable), each broken on purpose, with the file read instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filter_cases.h"
#include "process_harness.h"
#include "program_runs.h"

namespace parclip::program_runs {
namespace {

using harness::exited_with;
using harness::killed_by;

// Standard input may start part way into the file, and whoever shares its
// offset must find it at the end afterwards, as after a program that reads.
TEST(StdinFilter, FiltersAFileFromItsOffsetAndLeavesTheOffsetAtTheEnd) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string& input = long_file_text();
  const harness::temp_file in(input, mapping_dir());
  let_rest({in.path()});
  // Whole windows, a window but for the first three bytes, one piece and a
  // byte, and less than a window left.
  const std::size_t skips[] = {0, window, window + 3, piece + 1, input.size() - window + 1};
  for (const std::size_t skip : skips) {
    SCOPED_TRACE(::testing::Message() << "starting " << skip << " bytes into the file");
    harness::launch how = stdin_filter();
    how.prefix = {
        "/bin/sh", "-c",
        "[ \"$SKIP\" = 0 ] || dd bs=\"$SKIP\" count=1 of=/dev/null status=none || exit 9\n"
        "\"$0\" \"$@\" || exit\n"
        "exec cat"};
    how.env = {"SKIP=" + std::to_string(skip)};
    how.in = harness::opened(in.path(), O_RDONLY);
    const harness::finished end = harness::run(how);
    const std::string expected = filtered(std::string_view(input).substr(skip));
    EXPECT_TRUE(end.out == expected)
        << "output of " << end.out.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// The last window of a file may end anywhere in a page, and is mapped to
// its last byte: one byte short, the mapping would stop a page earlier, and
// what lay at that address from the window before would be read instead.
// Each text is plain, so that every byte is kept, with a mark where a short
// last window would show the window before, and another as its last byte.
TEST(StdinFilter, FiltersTheLastPartialPageOfTheLastWindow) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::size_t sizes[] = {window + 1,    window + 4095,  window + 4096,
                               window + 4097, 2 * window - 1, 2 * window + 4097};
  std::deque<harness::temp_file> files;
  std::vector<std::string> texts, paths;
  for (const std::size_t size : sizes) {
    std::string text(size, 'a');
    text[size - 1 - window] = 'Q';  // at the last byte's address in the window before
    text.back() = 'Z';
    texts.push_back(text);
    files.emplace_back(text, mapping_dir());
    paths.push_back(files.back().path());
  }
  let_rest(paths);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(::testing::Message() << "a file of " << sizes[i] << " bytes");
    harness::launch how = stdin_filter();
    how.in = harness::opened(paths[i], O_RDONLY);
    const harness::finished end = harness::run(how);
    const std::string expected = filtered(texts[i]);
    EXPECT_EQ(end.out.size(), expected.size());
    EXPECT_TRUE(end.out == expected)
        << "ends in " << ::testing::PrintToString(end.out.substr(end.out.size() - 3))
        << ", expected " << ::testing::PrintToString(expected.substr(expected.size() - 3));
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// Two windows and a half in which every piece ends inside a dropped
// expression: "b)", then "a" bytes, then "(b" up to the piece's end.  Taken
// up at the start of a piece as if outside, its "b)" would be kept.
const std::string& pieces_in_expressions() {
  static const std::string text = [] {
    std::string unit = "b)" + std::string(piece - 4, 'a') + "(b";
    std::string all;
    while (all.size() < 2 * window + window / 2) all += unit;
    return all;
  }();
  return text;
}

// The file is changed while the program waits to write the output of its
// first piece.  It must end up with what a program that reads would give:
// the file as far as it reaches when each part is read.  A mapped page past
// the new end faults; the one that holds it reads zeros after it.
TEST(StdinFilter, FiltersAFileThatChangesWhileItIsFiltered) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  struct change {
    const char* name;
    std::size_t new_size;
    bool bus_blocked = false;      // the program starts with SIGBUS blocked
    bool spanning_pieces = false;  // the file is pieces_in_expressions() instead
  };
  const change changes[] = {
      {"shrinks part way into a page", window / 2 + 12'345},
      {"shrinks into the last page of a piece", 5 * piece - 100},
      {"shrinks to the end of a page", 6 * piece + 3 * 4096},
      {"shrinks into the last page of a window", window - 7},
      {"shrinks into the next window", window + 5},
      {"shrinks by a hundred bytes, in the last window", long_file_text().size() - 100},
      {"grows", long_file_text().size() + 1'000'003},
      // Reading goes on inside the expression the mapped part ended in.
      {"grows, with an expression across every piece's end", 3 * window, false, true},
      // A blocked fault signal would end the program instead.
      {"shrinks with SIGBUS blocked at start", window / 2 + 12'345, true},
  };
  const std::string appended = mixed_text(1'000'003, 29);
  std::deque<harness::temp_file> files;
  std::vector<std::string> paths;
  for (const change& c : changes) {
    files.emplace_back(c.spanning_pieces ? pieces_in_expressions() : long_file_text(),
                       mapping_dir());
    paths.push_back(files.back().path());
  }
  let_rest(paths);
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const change& c = changes[i];
    SCOPED_TRACE(c.name);
    const std::string& input = c.spanning_pieces ? pieces_in_expressions() : long_file_text();
    const harness::temp_file& in = files[i];
    harness::launch how = stdin_filter_paused_in(in.path());
    if (c.bus_blocked) how.blocked_signals = {SIGBUS};
    harness::child child(how);
    std::string out = child.read_out(1);
    ASSERT_EQ(out.size(), 1u);
    std::string now_in_file = input;
    if (c.new_size < input.size()) {
      ASSERT_EQ(truncate(in.path().c_str(), static_cast<off_t>(c.new_size)), 0);
      now_in_file.resize(c.new_size);
    } else {
      std::ofstream(in.path(), std::ios::binary | std::ios::app) << appended;
      now_in_file += appended;
    }
    const harness::finished end = child.finish();
    out += end.out;
    const std::string expected = filtered(now_in_file);
    EXPECT_TRUE(out == expected) << "output of " << out.size() << " bytes, expected "
                                 << expected.size();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// Only a fault in a mapped window means that the file no longer holds a
// page.  A SIGBUS that another process sends, even one queued with the
// address of the window, ends the program as it ends one that reads, and
// nothing is written twice.
TEST(StdinFilter, ASentSigbusEndsTheProgramWhileAFileIsMapped) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string& input = long_file_text();
  const std::string expected = filtered(input);
  const harness::temp_file in(input, mapping_dir());
  let_rest({in.path()});
  for (const bool queued_with_window_address : {false, true}) {
    SCOPED_TRACE(queued_with_window_address ? "queued with the window's address" : "kill");
    harness::launch how = stdin_filter_paused_in(in.path());
    harness::child child(how);
    std::string out = child.read_out(1);
    ASSERT_EQ(out.size(), 1u);
    if (queued_with_window_address) {
      siginfo_t info = {};
      info.si_signo = SIGBUS;
      info.si_code = SI_QUEUE;
      info.si_addr = mapped_address(child.pid(), in.path());
      ASSERT_NE(info.si_addr, nullptr);
      ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, child.pid(), SIGBUS, &info), 0);
    } else {
      ASSERT_EQ(kill(child.pid(), SIGBUS), 0);
    }
    const harness::finished end = child.finish();
    out += end.out;
    EXPECT_EQ(end.how, killed_by(SIGBUS));
    EXPECT_TRUE(expected.starts_with(out)) << "output of " << out.size() << " bytes";
  }
}

// Reads the program's output until the file is no longer mapped, which is
// once it has gone back to read().
bool read_out_until_unmapped(harness::child& child, const std::string& path, std::string& out) {
  const auto deadline = harness::clock::now() + harness::patience;
  while (mapped_address(child.pid(), path) != nullptr) {
    if (harness::clock::now() >= deadline) return false;
    out += child.read_out(4096, std::chrono::milliseconds(10));
  }
  return true;
}

// Reads the program's output until it has ended, leaving it unreaped.
bool read_out_until_ended(harness::child& child, std::string& out) {
  const auto deadline = harness::clock::now() + harness::patience;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("State:")) {
    }
    if (line.find("zombie") != std::string::npos) return true;
    if (harness::clock::now() >= deadline) return false;
    out += child.read_out(4096, std::chrono::milliseconds(10));
  }
}

// While the file is mapped SIGBUS is unblocked and caught, and every other
// signal is as it was; once it is not, the program is as it was started: the
// whole mask as it was, SIGBUS's default action back, and one sent
// meanwhile to a program that had it blocked pending, not lost, while none
// is pending that nobody sent.  The file grows as the program waits to write
// its first piece, and the rest is read with read().
TEST(StdinFilter, SigbusIsAsItWasOnceTheFileIsNoLongerMapped) {
  if (emulated) GTEST_SKIP() << "the emulator's own signal handling stands between";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  struct start {
    const char* name;
    mask_at_start mask;
    bool sent_while_mapped;
  };
  const start starts[] = {
      {"started with SIGBUS unblocked", mask_at_start::bus_unblocked, false},
      {"started with SIGBUS blocked, one sent while mapped", mask_at_start::bus_blocked, true},
      {"started with SIGBUS blocked, none sent", mask_at_start::bus_blocked, false},
      {"started with every signal blocked", mask_at_start::all_blocked, false},
  };
  const std::string& input = long_file_text();
  const std::string appended = mixed_text(1'000'003, 29);
  const std::string expected = filtered(input + appended);
  std::deque<harness::temp_file> files;
  for (std::size_t i = 0; i < std::size(starts); ++i) files.emplace_back(input, mapping_dir());
  let_rest({files[0].path(), files[1].path(), files[2].path(), files[3].path()});
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    const start& s = starts[i];
    const bool bus_blocked = s.mask != mask_at_start::bus_unblocked;
    SCOPED_TRACE(s.name);
    const harness::temp_file& in = files[i];
    harness::launch how = stdin_filter_paused_in(in.path());
    // A sanitizer's own SIGBUS handler would report the signal and exit.
    how.env = {"ASAN_OPTIONS=handle_sigbus=0"};
    how.blocked_signals = blocked_at_start(s.mask);
    const unsigned long long blocked = set_of(how.blocked_signals);
    harness::child child(how);
    std::string out = child.read_out(1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_NE(mapped_address(child.pid(), in.path()), nullptr);
    EXPECT_EQ(signal_set(child.pid(), "SigBlk"), blocked & ~set_of({SIGBUS}));
    if (s.sent_while_mapped) {
      ASSERT_EQ(kill(child.pid(), SIGBUS), 0);  // held while mapped
    }
    std::ofstream(in.path(), std::ios::binary | std::ios::app) << appended;
    ASSERT_TRUE(read_out_until_unmapped(child, in.path(), out));
    EXPECT_EQ(signal_set(child.pid(), "SigBlk"), blocked);
    EXPECT_EQ(pending_signals(child.pid()), s.sent_while_mapped ? set_of({SIGBUS}) : 0);
    EXPECT_EQ(signal_set(child.pid(), "SigCgt") & set_of({SIGBUS}), 0u);  // no handler left
    if (!bus_blocked) {
      ASSERT_EQ(kill(child.pid(), SIGBUS), 0);
    }
    const harness::finished end = child.finish();
    out += end.out;
    if (bus_blocked) {
      EXPECT_EQ(end.how, exited_with(0));
      EXPECT_TRUE(out == expected) << "output of " << out.size() << " bytes";
    } else {
      EXPECT_EQ(end.how, killed_by(SIGBUS));
      EXPECT_TRUE(expected.starts_with(out)) << "output of " << out.size() << " bytes";
    }
  }
}

// A fault in the window jumps back out of the handler, which runs with
// SIGBUS blocked: the mask must be put back as it was, so the program ends
// with the mask it started with (a zombie's status still shows it).
TEST(StdinFilter, AFaultInTheWindowLeavesTheSignalMaskAsItWas) {
  if (emulated) GTEST_SKIP() << "the emulator's own signal handling stands between";
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string& input = long_file_text();
  const std::size_t new_size = piece + 100;  // the next piece faults
  const std::string expected = filtered(std::string_view(input).substr(0, new_size));
  const mask_at_start masks[] = {mask_at_start::bus_unblocked, mask_at_start::bus_blocked,
                                 mask_at_start::all_blocked};
  std::deque<harness::temp_file> files;
  for (std::size_t i = 0; i < std::size(masks); ++i) files.emplace_back(input, mapping_dir());
  let_rest({files[0].path(), files[1].path(), files[2].path()});
  for (std::size_t i = 0; i < std::size(masks); ++i) {
    SCOPED_TRACE(::testing::Message() << "mask at start " << static_cast<int>(masks[i]));
    const harness::temp_file& in = files[i];
    harness::launch how = stdin_filter_paused_in(in.path());
    how.blocked_signals = blocked_at_start(masks[i]);
    harness::child child(how);
    std::string out = child.read_out(1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(truncate(in.path().c_str(), static_cast<off_t>(new_size)), 0);
    ASSERT_TRUE(read_out_until_ended(child, out));
    EXPECT_EQ(signal_set(child.pid(), "SigBlk"), set_of(how.blocked_signals));
    EXPECT_EQ(pending_signals(child.pid()), 0u);
    const harness::finished end = child.finish();
    out += end.out;
    EXPECT_TRUE(out == expected) << "output of " << out.size() << " bytes";
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// A program started with SIGBUS ignored, as a parent may leave it, goes on
// ignoring one sent while its input is mapped.
TEST(StdinFilter, ASigbusSentToAProgramThatIgnoresItChangesNothing) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  const std::string& input = long_file_text();
  const harness::temp_file in(input, mapping_dir());
  let_rest({in.path()});
  harness::launch how = stdin_filter_paused_in(in.path());
  how.prefix = {"/bin/sh", "-c", "trap '' BUS; exec \"$0\" \"$@\""};
  // A sanitizer's own SIGBUS handler would report the signal and exit.
  how.env = {"ASAN_OPTIONS=handle_sigbus=0"};
  harness::child child(how);
  std::string out = child.read_out(1);
  ASSERT_EQ(out.size(), 1u);
  void* const mapped = mapped_address(child.pid(), in.path());
  ASSERT_NE(mapped, nullptr);
  // At a multiple of 2 MiB, where a window cached in one huge page is mapped at one stroke.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped) % window, 0u);
  ASSERT_EQ(kill(child.pid(), SIGBUS), 0);
  const harness::finished end = child.finish();
  out += end.out;
  EXPECT_EQ(end.how, exited_with(0));
  EXPECT_TRUE(out == filtered(input)) << "output of " << out.size() << " bytes";
}

// Rewrites the file over and over through a shared mapping, all "(" and
// then all "a", from its end backwards, until it is killed.  Once every page
// has been stored to, further stores leave the file's size and change time
// as they were (until writeback cleans a page), so the program goes on
// reading the windows it has mapped while they change.
[[noreturn]] void rewrite_forever(const std::string& path, std::size_t size) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = open(path.c_str(), O_RDWR);
  void* const mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) _exit(1);
  auto* const bytes = static_cast<char*>(mapped);
  constexpr std::size_t page = 4096;
  for (;;) {
    for (const char fill : {'(', 'a'}) {
      for (std::size_t end = size; end != 0; end -= page) memset(bytes + end - page, fill, page);
    }
  }
}

// A file rewritten in place while it is filtered: whatever mix of its two
// versions the program sees, "a" and "(" bytes filter to "a" bytes only, as
// they do for a program that reads.
TEST(StdinFilter, FiltersAFileRewrittenWhileItIsFilteredAsOneReadingOfIt) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  constexpr std::size_t size = 8 << 20;
  const harness::temp_file in(std::string(size, 'a'), mapping_dir());
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) rewrite_forever(in.path(), size);
  // The writer's first stores to each page move the change time.
  let_rest({in.path()});
  const auto deadline = harness::clock::now() + std::chrono::seconds(5);
  int runs = 0;
  std::string wrong;
  for (; runs < 200 && wrong.empty() && harness::clock::now() < deadline; ++runs) {
    harness::launch how = stdin_filter();
    how.in = harness::opened(in.path(), O_RDONLY);
    const harness::finished end = harness::run(how);
    if (end.how != exited_with(0) || end.out.find('(') != std::string::npos) {
      wrong = ::testing::PrintToString(end.how) + ", " + end.err;
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(wrong, "") << "a \"(\" was written, or the run failed, in run " << runs;
}

// While `*cutting` is set, cuts the file short a little before the end of
// its third window and writes the cut part back, over and over; runs until
// it is killed.  A cycle is finished before the flag is looked at, so the
// file holds the whole text whenever cutting stops.
[[noreturn]] void cut_and_write_back_while(const volatile bool* cutting, const std::string& path,
                                           const std::string& text) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = open(path.c_str(), O_WRONLY);
  std::minstd_rand random(17);
  for (;;) {
    if (!*cutting) {
      usleep(100);
      continue;
    }
    const auto cut = static_cast<std::size_t>(3 * window - 1 - random() % 4000);
    if (ftruncate(fd, static_cast<off_t>(cut)) != 0 ||
        pwrite(fd, text.data() + cut, text.size() - cut, static_cast<off_t>(cut)) < 0) {
      _exit(1);
    }
  }
}

// Whether `out` is `expected` or a prefix of it, but for zeros in place of
// bytes from `zeros_from` on.
bool prefix_but_for_zeros(std::string_view out, std::string_view expected, std::size_t zeros_from) {
  if (out.size() > expected.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != expected[i] && (i < zeros_from || out[i] != '\0')) return false;
  }
  return true;
}

// At every moment the file holds a prefix of one text, so whatever the
// program reads of it must filter to a prefix of that text's filtered form:
// never a piece read twice or out of place, nor a fault that ends the
// program.  Only where the file is cut may zeros stand for its bytes: a disk
// file system's read() itself returns zeros there at times (the end of the
// page the cut leaves, while it is written back), and so may a mapped piece.
// There the text holds no parenthesis and no comma, so that a zero changes
// nothing else.  Each run has a file of its own, at rest when the program
// starts, so that it maps it.
TEST(StdinFilter, FiltersAFileCutShortAndWrittenBackToAPrefixOfItsFilteredText) {
  if (mapping_dir().empty()) GTEST_SKIP() << no_mapping_dir;
  constexpr std::size_t plain_from = 3 * window - 16384;  // well before every cut and its page
  const std::string text =
      mixed_text(plain_from, 41, false) + std::string(3 * window + 8192 - plain_from, 'q');
  const std::string expected = filtered(text);
  const std::size_t zeros_from = filtered(std::string_view(text).substr(0, plain_from)).size();
  constexpr int runs = 20;
  std::deque<harness::temp_file> files;
  std::vector<std::string> paths;
  for (int i = 0; i < runs; ++i) {
    files.emplace_back(text, mapping_dir());
    paths.push_back(files.back().path());
  }
  let_rest(paths);
  void* const shared =
      mmap(nullptr, sizeof(bool), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* const cutting = static_cast<volatile bool*>(shared);
  int run = 0;
  std::string wrong;
  for (; run < runs && wrong.empty(); ++run) {
    *cutting = false;
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) cut_and_write_back_while(cutting, paths[run], text);
    harness::launch how = stdin_filter_paused_in(paths[run]);
    harness::child child(how);
    // The program has mapped the file and waits to write its first piece.
    std::string out = child.read_out(1);
    const bool mapped = mapped_address(child.pid(), paths[run]) != nullptr;
    *cutting = true;
    const harness::finished end = child.finish();
    *cutting = false;
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    out += end.out;
    if (!mapped) wrong = "the file was not mapped";
    if (end.how != exited_with(0) || !prefix_but_for_zeros(out, expected, zeros_from)) {
      const auto first = std::mismatch(out.begin(), out.end(), expected.begin());
      wrong = ::testing::PrintToString(end.how) + ", " + end.err + ", output of " +
              std::to_string(out.size()) + " bytes differs from byte " +
              std::to_string(first.first - out.begin());
    }
  }
  munmap(shared, sizeof(bool));
  EXPECT_EQ(wrong, "") << "in run " << run;
}

// strace, writing the program's calls of mmap and read on `path` to `trace`.
std::vector<std::string> tracing_windows(const std::string& trace, const std::string& path) {
  return strace_command({.trace = trace, .path = path, .calls = "mmap,read"});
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
    std::string_view err = {};
    int status = 0;
  };
  const injection injections[] = {
      {.name = "the first window is not mapped", .inject = "mmap:error=ENOMEM:when=1"},
      {.name = "the second window is not mapped", .inject = "mmap:error=ENOMEM:when=2"},
      {.name = "the offset cannot be found", .inject = "lseek:error=EIO:when=1"},
      {.name = "the offset cannot be put back",
       .inject = "lseek:error=EIO:when=2",
       .err = "parclip_stdin: read error: Input/output error\n",
       .status = 2},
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
    how.prefix = strace_command({.trace = trace.path(),
                                 .path = input.path(),
                                 .calls = "mmap,lseek,read",
                                 .injections = {i.inject}});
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
  const std::string text = mixed_text(3 * window + 4321, 43);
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
  EXPECT_EQ(windows_mapped(trace.contents()), size / window) << trace.contents();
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
      {.name = "a file changed 1.3 s before", .mapped = false, .file = run_on::nearly_rested},
      {.name = "a file just written", .mapped = false, .file = run_on::just_written},
      {.name = "a file at rest", .mapped = true},
      {.name = "a file at rest whose file system is not found",
       .mapped = false,
       .inject = "fstatfs:error=EIO:when=1"},
  };
  if (tmpfs_here)
    runs.push_back({.name = "a file at rest on tmpfs", .mapped = false, .file = run_on::on_tmpfs});
  const run_on with_the_clock_set[] = {
      {.name = "a file at rest, the clock failing", .mapped = false, .shim = "clock_fails"},
      {.name = "a file at rest, the clock reading 0", .mapped = false, .shim = "clock_at_epoch"},
      {.name = "the clock reading before the change",
       .mapped = false,
       .shim = "clock_after_change=-1"},
      {.name = "the clock reading 1 ns short of two seconds after the change",
       .mapped = false,
       .shim = "clock_after_change=1999999999",
       .file = run_on::just_written},
      {.name = "the clock reading two seconds after the change",
       .mapped = true,
       .shim = "clock_after_change=2000000000",
       .file = run_on::just_written},
      // The range reserved for the window is trimmed to a multiple of 2 MiB.
      {.name = "a file at rest, the window's range reserved at a multiple of 2 MiB",
       .mapped = true,
       .shim = "reserve_aligned"},
      {.name = "a file at rest, the window's range reserved a page past a multiple of 2 MiB",
       .mapped = true,
       .shim = "reserve_misaligned"},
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
    std::vector<std::string> injections;
    if (r.inject != nullptr) injections.push_back(r.inject);
    how.prefix = strace_command({.trace = trace.path(),
                                 .path = path,
                                 .calls = "mmap,read,fstatfs",
                                 .injections = injections});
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
      {.name = "just written", .shim = "empty_at_first_read", .file = emptied::just_written},
      {.name = "the clock failing", .shim = "clock_fails,empty_at_first_read"},
      {.name = "the clock reading 0", .shim = "clock_at_epoch,empty_at_first_read"},
      {.name = "its file system not found",
       .shim = "empty_at_first_read",
       .fails = "fstatfs",
       .call = "fstatfs(0,"},
      {.name = "no address range for a window",
       .shim = "empty_at_first_read",
       .fails = "mmap",
       .call = "mmap(NULL, 4194304, PROT_NONE,"},
      {.name = "SIGBUS not unblocked",
       .shim = "empty_at_first_read",
       .fails = "rt_sigprocmask",
       .call = "rt_sigprocmask(SIG_UNBLOCK, [BUS]"},
      {.name = "SIGBUS not caught",
       .shim = "empty_at_first_read",
       .fails = "rt_sigaction",
       .call = "rt_sigaction(SIGBUS,",
       .after = "rt_sigprocmask(SIG_UNBLOCK, [BUS]"},
      {.name = "emptied once its first window is mapped", .shim = "cut_after_window=1:0"},
  };
  if (tmpfs_here) {
    runs.push_back({.name = "on tmpfs", .shim = "empty_at_first_read", .file = emptied::on_tmpfs});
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
    how.prefix = strace_command(
        {.trace = trace.path(), .calls = "mmap,rt_sigprocmask,rt_sigaction,fstatfs"});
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
  const std::string text = mixed_text(2 * window + 300'001, 67);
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
    how.prefix =
        strace_command({.trace = trace.path(), .calls = "mmap,rt_sigprocmask,rt_sigaction"});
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
  mapped_run.prefix = strace_command({.trace = trace.path(), .calls = "newfstatat,fstat,mmap"});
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
    how.prefix = strace_command(
        {.calls = check,
         .injections = {check + ":delay_enter=400000:when=" + std::to_string(position)}});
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

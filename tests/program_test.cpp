// SPDX-License-Identifier: MIT
// The two programs run as processes: what they write to each stream and how
// they end, for ordinary input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "filter_cases.h"
#include "process_harness.h"
#include "program_runs.h"

namespace parclip::program_runs {
namespace {

using harness::exited_with;
using harness::killed_by;

std::string shown(std::string_view bytes) {
  return ::testing::PrintToString(std::string(bytes));
}

TEST(StdinFilter, ShowsUsageWhenStandardInputIsEmpty) {
  const harness::temp_file empty_file;
  struct empty_input {
    const char* name;
    harness::stream_setup in;
    std::vector<std::string> args;
    std::vector<std::string> pieces;  // an empty piece: wait until the program waits
  };
  const empty_input inputs[] = {
      {"a pipe closed at once", harness::piped(), {}, {}},
      {"a pipe closed once the program waits", harness::piped(), {}, {""}},
      {"a non-blocking pipe closed once the program waits", harness::nonblocking_pipe(), {}, {""}},
      {"/dev/null", harness::opened("/dev/null", O_RDONLY), {}, {}},
      {"an empty file", harness::opened(empty_file.path(), O_RDONLY), {}, {}},
      {"a pipe, with arguments", harness::piped(), {"a(b)", "--help"}, {}},
  };
  for (const empty_input& input : inputs) {
    SCOPED_TRACE(input.name);
    harness::launch how = stdin_filter(input.args);
    how.in = input.in;
    const harness::finished end = harness::run(how, input.pieces);
    EXPECT_EQ(end.err, stdin_filter_usage);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.how, exited_with(255));
  }
}

TEST(StdinFilter, FiltersTheSampleTexts) {
  for (const auto& c : fixtures::filter_cases) {
    if (c.input.empty()) continue;  // that is the usage case
    SCOPED_TRACE("input " + shown(c.input));
    const harness::finished end = harness::run(stdin_filter(), {std::string(c.input)});
    EXPECT_EQ(end.out, c.output);
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// The usage text is for input without a byte, not for input that filters to
// nothing.  Arguments are not read, whatever they look like.
TEST(StdinFilter, InputThatFiltersToNothingIsNotEmpty) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"x"},
        std::vector<std::string>{"", "(y)"}}) {
    for (const char* input : {"(", "()", "(x\n"}) {
      SCOPED_TRACE(::testing::Message()
                   << "input " << shown(input) << ", " << args.size() << " arguments");
      const harness::finished end = harness::run(stdin_filter(args), {input});
      EXPECT_EQ(end.out, "");
      EXPECT_EQ(end.err, "");
      EXPECT_EQ(end.how, exited_with(0));
    }
  }
}

TEST(StdinFilter, EveryByteValueIsData) {
  std::string input;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) input += static_cast<char>(b);
  }
  const harness::finished end = harness::run(stdin_filter(), {input});
  EXPECT_EQ(end.out, filtered(input));
  EXPECT_EQ(end.out.back(), '\xff');  // the last byte, written as it came: no line feed added
  EXPECT_EQ(end.how, exited_with(0));
}

// Each piece reaches the program in a read of its own, so every split point
// is a point where the state must carry from one read to the next.
TEST(StdinFilter, CarriesTheStateAcrossReads) {
  using namespace std::string_view_literals;
  std::vector<std::vector<std::string>> splits = {{",  ", " (x", ")y"}};
  for (const std::string_view input : {",  (x)y"sv, "a(b)c"sv, ",\n(x)(y)z"sv, "a\0(\xff)b"sv}) {
    const std::string text(input);
    for (std::size_t at = 1; at < text.size(); ++at) {
      splits.push_back({text.substr(0, at), text.substr(at)});
    }
    std::vector<std::string> bytes;
    for (const char c : text) bytes.emplace_back(1, c);
    splits.push_back(bytes);
  }
  for (const auto& pieces : splits) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    SCOPED_TRACE(::testing::PrintToString(pieces));
    const harness::finished end = harness::run(stdin_filter(), pieces);
    EXPECT_EQ(end.out, filtered(whole));
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// Output for what has come in so far must leave before the input ends; a
// program that waited for the end fails on the first read_out().
TEST(StdinFilter, WritesOutputAsItsInputArrives) {
  struct step {
    std::string_view write, then_expect;
  };
  constexpr step steps[] = {
      {"abc(d", "abc"},
      {"e)f, ", "f, "},
      {"(g", "(g"},
      {")h(i", ")h"},
  };
  harness::child c(stdin_filter());
  for (const step& s : steps) {
    ASSERT_TRUE(c.write_in(s.write));
    EXPECT_EQ(c.read_out(s.then_expect.size(), std::chrono::seconds(10)), s.then_expect)
        << "after writing " << shown(s.write);
  }
  const harness::finished end = c.finish();
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.how, exited_with(0));
}

// Many reads and writes, with expressions that span several of them, whether
// the input comes through a pipe in uneven pieces or from a file.
TEST(StdinFilter, FiltersALargeInputLikeTheReference) {
  const std::string input = mixed_text(3 << 20, 7);
  const std::string expected = filtered(input);
  {
    SCOPED_TRACE("through a pipe");
    harness::child c(stdin_filter());
    std::minstd_rand random(11);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t piece = std::min<std::size_t>(1 + random() % 200'000, input.size() - at);
      ASSERT_TRUE(c.write_in(std::string_view(input).substr(at, piece)));
      at += piece;
    }
    const harness::finished end = c.finish();
    EXPECT_TRUE(end.out == expected)
        << "output of " << end.out.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(end.how, exited_with(0));
  }
  {
    SCOPED_TRACE("from a file to a file");
    const harness::temp_file in(input), out;
    harness::launch how = stdin_filter();
    how.in = harness::opened(in.path(), O_RDONLY);
    how.out = harness::opened(out.path(), O_WRONLY | O_TRUNC);
    const harness::finished end = harness::run(how);
    const std::string written = out.contents();
    EXPECT_TRUE(written == expected)
        << "output of " << written.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// A long file is filtered in windows of 2 MiB mapped from it, in pieces of
// 512 KiB; this one ends part way through a window.
constexpr std::size_t window = 2 << 20;
constexpr std::size_t piece = 512 << 10;
const std::string& long_file_text() {
  static const std::string text = mixed_text(2 * window + 300'001, 23);
  return text;
}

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
        << "ends in " << shown(end.out.substr(end.out.size() - 3)) << ", expected "
        << shown(expected.substr(expected.size() - 3));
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

// Output that lands in the input file still to be read would be read and
// filtered again, without end for a text that keeps every byte.  Standard
// output is set up by the shell from the test's script, "$0" "$@" being the
// program.
struct shell_redirection {
  const char* name;
  const char* script;
};

// A program that fed on its own output would fill the disk before the test
// gave up on it: the files it writes are kept far below that (32 MiB).
harness::finished run_redirected(const shell_redirection& r, const std::string& file) {
  harness::launch how = stdin_filter();
  how.prefix = {"/bin/sh", "-c", std::string("ulimit -f 65536 || exit 9\n") + r.script};
  how.env = {"F=" + file};
  how.in = harness::opened("/dev/null", O_RDONLY);
  return harness::run(how);
}

std::string removed_second_file(const std::string& file) {
  const std::string second = file + ".2";
  std::ifstream in(second, std::ios::binary);
  std::string contents{std::istreambuf_iterator<char>(in), {}};
  std::remove(second.c_str());
  return contents;
}

TEST(StdinFilter, RefusesToWriteIntoTheFileItReads) {
  const shell_redirection refused[] = {
      {"appended to", R"sh(exec "$0" "$@" < "$F" >> "$F")sh"},
      {"written over from its start", R"sh(exec "$0" "$@" < "$F" 1<> "$F")sh"},
      {"one open file for both", R"sh(exec "$0" "$@" <> "$F" >&0)sh"},
      {"written from its end on",
       R"sh({ dd bs=1 seek="$(wc -c < "$F")" count=0 status=none < /dev/null &&
              exec "$0" "$@" < "$F"; } 1<> "$F")sh"},
      {"appended to through a second name",
       R"sh(ln -f "$F" "$F.2" && exec "$0" "$@" < "$F" >> "$F.2")sh"},
      {"appended to after a part was read",
       R"sh({ dd bs=7 count=1 of=/dev/null status=none && exec "$0" "$@"; } < "$F" >> "$F")sh"},
  };
  // A short file, and one long enough to be mapped.
  for (const std::string& text : {std::string("keep(drop), (keep)\n"), long_file_text()}) {
    const harness::temp_file file(text);
    for (const shell_redirection& r : refused) {
      SCOPED_TRACE(::testing::Message() << r.name << ", " << text.size() << " bytes");
      const harness::finished end = run_redirected(r, file.path());
      removed_second_file(file.path());
      EXPECT_EQ(end.err, "parclip_stdin: read error: input file is output file\n");
      EXPECT_EQ(end.how, exited_with(2));
      EXPECT_TRUE(file.contents() == text) << "the file changed";
    }
  }
}

// Only output that would be read again is refused: the same file with nothing
// left to read is an empty input, and another file is filtered into as ever.
TEST(StdinFilter, WritesIntoAFileItHasNoMoreToRead) {
  const std::string text = "keep(drop), (keep)\n";
  const struct {
    shell_redirection redirection;
    std::string left_in_file;
    std::string_view err;
    harness::outcome how;
    std::string in_second_file;
  } cases[] = {
      {{"truncated by the shell first", R"sh(exec "$0" "$@" < "$F" > "$F")sh"},
       "",
       stdin_filter_usage,
       exited_with(255),
       ""},
      {{"appended to once it was read to its end",
        R"sh({ cat > /dev/null && exec "$0" "$@"; } < "$F" >> "$F")sh"},
       text,
       stdin_filter_usage,
       exited_with(255),
       ""},
      {{"another file appended to", R"sh(exec "$0" "$@" < "$F" >> "$F.2")sh"},
       text,
       "",
       exited_with(0),
       filtered(text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirection.name);
    const harness::temp_file file(text);
    const harness::finished end = run_redirected(c.redirection, file.path());
    EXPECT_EQ(removed_second_file(file.path()), c.in_second_file);
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(end.how, c.how);
    EXPECT_EQ(file.contents(), c.left_in_file);
  }
}

TEST(ArgumentFilter, ShowsUsageWithoutAnArgument) {
  const harness::finished end = harness::run(argument_filter({}));
  EXPECT_EQ(end.err, argument_filter_usage);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.how, exited_with(255));
}

TEST(ArgumentFilter, FiltersItsFirstArgumentOnly) {
  struct call {
    std::vector<std::string> args;
    std::string_view out;
  };
  const call calls[] = {
      {{""}, ""},         {{"f(x), (y)"}, "f, (y)"}, {{"a(b)", "c(d)"}, "a"},
      {{"", "c(d)"}, ""}, {{",\n(x)"}, ",\n(x)"},    {{"("}, ""},
  };
  for (const call& c : calls) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const harness::finished end = harness::run(argument_filter(c.args));
    EXPECT_EQ(end.out, c.out);
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));
  }
}

TEST(ArgumentFilter, FiltersTheSampleTexts) {
  for (const auto& c : fixtures::filter_cases) {
    if (c.input.find('\0') != std::string_view::npos) continue;  // no argument can hold it
    SCOPED_TRACE("argument " + shown(c.input));
    const harness::finished end = harness::run(argument_filter({std::string(c.input)}));
    EXPECT_EQ(end.out, c.output);
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.how, exited_with(0));
  }
}

// Close to the largest argument Linux passes, with more output than fits one
// write.
TEST(ArgumentFilter, FiltersALongArgumentLikeTheReference) {
  const std::string text = long_argument();
  const std::string expected = filtered(text);
  ASSERT_GT(expected.size(), 64u * 1024);
  const harness::finished end = harness::run(argument_filter({text}));
  EXPECT_TRUE(end.out == expected)
      << "output of " << end.out.size() << " bytes, expected " << expected.size();
  EXPECT_EQ(end.how, exited_with(0));
}

// Standard input is left alone: a read would block on this pipe, which is
// not closed before the program ends, and would take bytes out of it.
TEST(ArgumentFilter, DoesNotReadStandardInput) {
  harness::launch with_input = argument_filter({"a(b)"});
  with_input.in.preload = "x(y)z";
  harness::child c(with_input);
  EXPECT_EQ(c.read_out_to_end(std::chrono::seconds(10)), "a");
  EXPECT_EQ(c.unread_in(), 5u);
  EXPECT_EQ(c.finish().how, exited_with(0));

  harness::launch without_input = argument_filter({"a(b)"});
  without_input.in = harness::closed_stream();
  const harness::finished end = harness::run(without_input);
  EXPECT_EQ(end.out, "a");
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.how, exited_with(0));
}

}  // namespace
}  // namespace parclip::program_runs

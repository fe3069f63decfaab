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

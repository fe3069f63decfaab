// SPDX-License-Identifier: MIT
// The C interface, called from C99 (c_interface_c99.c) and from C++, held
// against filter_step().  Built twice: against the shared library, and
// against the static one (PARCLIP_TEST_STATIC_LIBRARY), whose C++ kernels
// name the kernel parclip_kernel_name() must report.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "c_interface_c99.h"
#include "filter_cases.h"
#include "oracle.h"
#include "parclip/paren_filter.h"

namespace parclip {
namespace {

// What one run leaves behind: the text kept, the record afterwards and the error flag. Because
// equality covers all three, a single EXPECT_EQ also catches a run that writes the right text but
// would carry a wrong state into the next call.
struct filtered {
  std::string output;
  parclip_state after;
  int state_error = 0;

  friend bool operator==(const filtered& a, const filtered& b) {
    return a.output == b.output && a.after.state == b.after.state &&
           a.after.suppress == b.after.suppress && a.state_error == b.state_error;
  }
  // GoogleTest finds this by argument-dependent lookup. PrintToString() escapes control and
  // non-ASCII bytes, so tabs, newlines and 0xA0 can be told apart in a failure message.
  friend void PrintTo(const filtered& f, std::ostream* os) {
    *os << "output " << ::testing::PrintToString(f.output) << ", state " << f.after.state
        << ", suppress " << f.after.suppress << (f.state_error ? ", state_error" : "");
  }
};

// The definition, byte by byte.
filtered by_steps(std::string_view input, parclip_state start) {
  // The oracle steps a C++ filter_state, so the C record is copied in field by field here and
  // copied back once the steps are done.
  filter_state s{start.state, start.suppress};
  filtered result{{}, start};
  // The oracle returns true on success, while the C result holds 0 for success and 1 for an error.
  // The flag is turned round so that it compares directly with parclip_result.
  result.state_error = oracle::filter_by_steps(reinterpret_cast<const unsigned char*>(input.data()),
                                               input.size(), s, result.output)
                           ? 0
                           : 1;
  result.after = {s.state, s.suppress};
  return result;
}

// Runs the C99 helper with separate input and output. `result.after` is handed over by address, so
// each piece starts from the record the piece before it left, and the comparison sees the final
// one.
filtered in_pieces(std::string_view input, parclip_state start, std::size_t piece) {
  // The helper writes through a raw pointer and needs room for the whole input, so the string gets
  // its full size first and is cut to `kept` afterwards.
  filtered result{std::string(input.size(), '\0'), start};
  const parclip_result r =
      c99_filter_in_pieces(&result.after, input.data(), input.size(), piece, result.output.data());
  result.output.resize(r.kept);
  result.state_error = r.state_error;
  return result;
}

filtered in_place(std::string_view input, parclip_state start, std::size_t piece) {
  // The helper overwrites its text, so it works on a copy and the caller's input stays usable for
  // the next piece size.
  filtered result{std::string(input), start};
  const parclip_result r =
      c99_filter_in_place(&result.after, result.output.data(), input.size(), piece);
  result.output.resize(r.kept);
  result.state_error = r.state_error;
  return result;
}

// Sizes just below, at and just above 32 and 64 move the seams through different places in a
// block, and 1 makes each byte a call of its own. 4096 is longer than the texts used here, so it
// filters them in one call.
constexpr std::size_t piece_sizes[] = {1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 4096};

TEST(CInterface, FiltersTheCaseTableFromTheInitialState) {
  const parclip_state start = c99_initial_state();
  const parclip_state in_cxx = PARCLIP_STATE_INIT;
  EXPECT_EQ(start.state, PARCLIP_OUTSIDE);
  EXPECT_EQ(start.suppress, 0);
  EXPECT_EQ(in_cxx.state, start.state);
  EXPECT_EQ(in_cxx.suppress, start.suppress);
  for (const auto& c : fixtures::filter_cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    const filtered want = by_steps(c.input, start);
    // Checks the oracle against the table first, so that a mismatch further down points at the C
    // interface and not at the expectation.
    ASSERT_EQ(want.output, c.output);
    for (const std::size_t piece : piece_sizes) {
      EXPECT_EQ(in_pieces(c.input, start, piece), want) << "pieces of " << piece;
      EXPECT_EQ(in_place(c.input, start, piece), want) << "in place, pieces of " << piece;
    }
  }
}

TEST(CInterface, GoesOnFromAnyStateAsFilterStepDoes) {
  for (const auto& c : fixtures::unsettled_cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    const parclip_state start{c.start.state, c.start.suppress};
    // `state_error` is left at its default of 0: an unusual `suppress` is not an error, only a
    // state out of range is.
    const filtered want{std::string(c.output), {c.end.state, c.end.suppress}};
    ASSERT_EQ(by_steps(c.input, start), want);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      EXPECT_EQ(in_pieces(c.input, start, piece), want) << "pieces of " << piece;
    }
  }
}

// Texts long enough for the block kernels, dense in the bytes that matter,
// cut into pieces of every size that puts a seam inside and across a block.
TEST(CInterface, EverySplitOfRandomTextsGivesWhatFilterStepGives) {
  // The fixed seed repeats the same texts on each run with a given standard library, so a reported
  // round can be run again.
  std::mt19937 random(20261226);
  // Repeated characters weight the draw: of 13 entries, three are commas and two are "(". The 0xA0
  // byte stands last because a hex escape would swallow a following hex digit.
  constexpr std::string_view alphabet = "((),,,  \t\nab\xa0";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length_of(0, 3000);
  for (int round = 0; round < 40; ++round) {
    std::string text(length_of(random), '\0');
    for (char& c : text) c = alphabet[pick(random)];
    // Goes through the four states in turn, with `suppress` 1 only for dropping, as the
    // transitions would leave it.
    const parclip_state start{static_cast<std::int32_t>(round % 4), round % 4 == dropping};
    const filtered want = by_steps(text, start);
    for (const std::size_t piece : piece_sizes) {
      ASSERT_EQ(in_pieces(text, start, piece), want) << "text " << round << ", pieces of " << piece;
      ASSERT_EQ(in_place(text, start, piece), want) << "text " << round << ", in place " << piece;
    }
  }
}

TEST(CInterface, AnInvalidStateIsReportedAndLeftAsItWas) {
  const std::string input = "text (dropped), (kept) and more text to fill a whole block ......";
  // -1 and 4 lie just outside the valid states 0 to 3; the other two are the extremes of the type.
  for (const std::int32_t bad : {-1, 4, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    // A `suppress` of 1 shows that the record is left alone; with 0, a reset to the initial value
    // would go unnoticed.
    parclip_state state{bad, 1};
    // The input holds no '#', so a byte of it stored in the output would show.
    std::string out(input.size(), '#');
    const parclip_result r = parclip_filter(&state, input.data(), input.size(), out.data());
    EXPECT_EQ(r.state_error, 1);
    EXPECT_EQ(r.kept, 0u);
    EXPECT_EQ(state.state, bad);
    EXPECT_EQ(state.suppress, 1);
    EXPECT_EQ(out, std::string(input.size(), '#'));
    // Through C, and in place.
    EXPECT_EQ(in_pieces(input, {bad, 0}, 7), (filtered{"", {bad, 0}, 1}));
    EXPECT_EQ(in_place(input, {bad, 0}, 4096), (filtered{"", {bad, 0}, 1}));
    // No byte, no step: nothing to report.
    const parclip_result empty = parclip_filter(&state, input.data(), 0, out.data());
    EXPECT_EQ(empty.state_error, 0);
    EXPECT_EQ(empty.kept, 0u);
  }
}

TEST(CInterface, TakesNullBuffersOfNoBytes) {
  // Counts from the first state to the last, which relies on their values being consecutive.
  for (std::int32_t value = outside; value <= keeping; ++value) {
    parclip_state state{value, value == dropping};
    const parclip_result r = parclip_filter(&state, nullptr, 0, nullptr);
    EXPECT_EQ(r.kept, 0u);
    EXPECT_EQ(r.state_error, 0);
    EXPECT_EQ(state.state, value);
    EXPECT_EQ(state.suppress, value == dropping);
  }
}

// filter_block() is the C++ interface over parclip_filter(): the state
// crosses in both directions, and so does an error.
TEST(CInterface, CarriesTheStateBetweenTheCAndTheCxxInterfaces) {
  // Has a dropped expression, two kept ones and an unclosed one at the end, so the cuts hand over
  // each of the four states. The whole text gives "a, (c) d, (e(f) g" and ends in dropping.
  const std::string text = "a(b), (c) d, (e(f) g(h";
  const filtered want = by_steps(text, c99_initial_state());
  // The first and last cuts give one of the two interfaces no bytes at all, which must pass the
  // state through unchanged.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    filter_state state;
    std::string out(text.size(), '\0');
    const block_result first =
        filter_block(state, {reinterpret_cast<const unsigned char*>(text.data()), cut},
                     reinterpret_cast<unsigned char*>(out.data()));
    ASSERT_FALSE(first.state_error);
    parclip_state c_state{state.state, state.suppress};
    // Starts from the record the C++ call left and writes right behind the bytes it kept, so the
    // two outputs join without a gap.
    const parclip_result rest =
        parclip_filter(&c_state, text.data() + cut, text.size() - cut, out.data() + first.kept);
    out.resize(first.kept + rest.kept);
    EXPECT_EQ((filtered{out, c_state, rest.state_error}), want) << "cut at " << cut;
  }
  filter_state bad{5, 0};
  const unsigned char byte = 'x';
  unsigned char out = 0;
  const block_result r = filter_block(bad, {&byte, 1}, &out);
  EXPECT_TRUE(r.state_error);
  EXPECT_EQ(r.kept, 0u);
  EXPECT_EQ(bad.state, 5);
}

TEST(CInterface, ReportsTheVersionItWasBuiltAs) {
  char from_numbers[32];
  c99_version_from_numbers(from_numbers, sizeof from_numbers);
  EXPECT_STREQ(c99_header_version(), PARCLIP_VERSION_STRING);
  EXPECT_STREQ(from_numbers, PARCLIP_VERSION_STRING);
  // The two checks above compare what the header says in C and in C++; this one asks the library
  // itself, so a header and a library of different versions fail here.
  EXPECT_STREQ(parclip_version(), PARCLIP_VERSION_STRING);
}

TEST(CInterface, NamesTheKernelChosenOnThisCpu) {
  const std::string name = parclip_kernel_name();
#ifdef PARCLIP_TEST_STATIC_LIBRARY
  // supported_kernels() lists the chosen kernel last, so the C function must report the name at
  // the back.
  EXPECT_EQ(name, supported_kernels().back().name);
#else
  // Which one is the static library's test to say; the set of names grows
  // with the kernels.
  EXPECT_FALSE(name.empty());
  // all_of() is true for an empty name as well, which is why emptiness is checked separately.
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  })) << name;
  EXPECT_NE(name, "reference");  // the byte-at-a-time kernel is never the fastest
#endif
}

}  // namespace
}  // namespace parclip

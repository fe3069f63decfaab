// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

#include "filter_cases.h"
#include "oracle.h"
#include "parclip/paren_filter.h"

namespace parclip {
namespace {

// One representative byte of each class the machine tells apart.
enum byte_class { opener, closer, comma, space, other };
// Indexed by byte_class, so the order must follow the enumerators. 'x' stands for the bytes the
// machine treats as plain text.
constexpr unsigned char sample_of[] = {'(', ')', ',', ' ', 'x'};

// One row of the expected machine: in state `from`, a byte of this class leads to `to`, and
// `result` says whether the byte is written.
struct transition {
  std::int32_t from;
  byte_class byte;
  std::int32_t to;
  step_result result;
};

// Has one row for each pair of the four states and five classes, 20 in all. The ")" that ends a
// dropped expression is itself skipped, although it leads to outside.
constexpr transition transitions[] = {
    {outside, opener, dropping, skip_byte},    {outside, closer, outside, keep_byte},
    {outside, comma, after_comma, keep_byte},  {outside, space, outside, keep_byte},
    {outside, other, outside, keep_byte},      {dropping, opener, dropping, skip_byte},
    {dropping, closer, outside, skip_byte},    {dropping, comma, dropping, skip_byte},
    {dropping, space, dropping, skip_byte},    {dropping, other, dropping, skip_byte},
    {after_comma, opener, keeping, keep_byte}, {after_comma, closer, outside, keep_byte},
    {after_comma, comma, outside, keep_byte},  {after_comma, space, after_comma, keep_byte},
    {after_comma, other, outside, keep_byte},  {keeping, opener, keeping, keep_byte},
    {keeping, closer, outside, keep_byte},     {keeping, comma, keeping, keep_byte},
    {keeping, space, keeping, keep_byte},      {keeping, other, keeping, keep_byte},
};

TEST(FilterStep, FollowsTheTransitionTable) {
  for (const transition& t : transitions) {
    // Starts from a settled record, where `suppress` is 1 exactly in dropping; the last check
    // below asks that the step keeps this rule.
    filter_state s{t.from, t.from == dropping ? 1 : 0};
    const unsigned char byte = sample_of[t.byte];
    SCOPED_TRACE(::testing::Message() << "state " << t.from << ", byte '" << byte << "'");
    EXPECT_EQ(filter_step(s, byte), t.result);
    EXPECT_EQ(s.state, t.to);
    EXPECT_EQ(s.suppress, t.to == dropping ? 1 : 0);
  }
}

// A record may hold a `suppress` no transition leaves.  A step that changes
// the state sets it as the table above does, and writes what the table
// says; a step that keeps the state keeps it too, and writes the byte only
// while it is 0.
TEST(FilterStep, FromAnUnsettledSuppressEachTransitionSetsItAndTheRestKeepIt) {
  for (const transition& t : transitions) {
    for (const std::int32_t suppress : {0, 1, -1}) {
      filter_state s{t.from, suppress};
      const unsigned char byte = sample_of[t.byte];
      SCOPED_TRACE(::testing::Message()
                   << "state " << t.from << ", suppress " << suppress << ", byte '" << byte << "'");
      // Whether the state changes decides which rule applies. From outside with `suppress` 1, a
      // ")" keeps the state, so the flag stays 1 and the byte is skipped although the table says
      // keep.
      const bool moves = t.to != t.from;
      const std::int32_t suppress_after = moves ? (t.to == dropping ? 1 : 0) : suppress;
      // A move takes its result from the table, because the new flag alone would be wrong: ")" in
      // dropping sets `suppress` to 0 and is still skipped. Without a move, any value but 0, such
      // as -1, holds the byte back.
      const step_result result = moves ? t.result : (suppress_after == 0 ? keep_byte : skip_byte);
      EXPECT_EQ(filter_step(s, byte), result);
      EXPECT_EQ(s.state, t.to);
      EXPECT_EQ(s.suppress, suppress_after);
    }
  }
}

TEST(FilterStep, RejectsAnInvalidStateAndLeavesItAlone) {
  for (const std::int32_t bad : {-1, 4, 1000}) {
    filter_state s{bad, 0};
    EXPECT_EQ(filter_step(s, 'x'), state_error);
    EXPECT_EQ(s.state, bad);
    EXPECT_EQ(s.suppress, 0);
  }
}

TEST(FilterStep, WhitespaceIsTheCLocaleSetWhateverTheByte) {
  // isspace() depends on the process's locale, so the locale is fixed before it serves as the
  // reference.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  // Counts in an int because an unsigned char would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    EXPECT_EQ(is_filter_space(byte), std::isspace(b) != 0) << "byte " << b;
    // The class decides the step, not only the helper: after a comma, only
    // whitespace and "(" keep the exception alive.
    filter_state s{after_comma, 0};
    filter_step(s, byte);
    // A second comma falls under the last case: it leads to outside and ends the exception.
    const std::int32_t expected =
        byte == '(' ? keeping : (std::isspace(b) != 0 ? after_comma : outside);
    EXPECT_EQ(s.state, expected) << "byte " << b;
  }
}

TEST(FilterStep, FiltersTheSampleTexts) {
  for (const auto& c : fixtures::filter_cases) {
    filter_state s;
    EXPECT_EQ(oracle::filtered(c.input, s), c.output)
        << "input: " << ::testing::PrintToString(std::string(c.input));
  }
}

TEST(FilterStep, FiltersFromUnsettledRecords) {
  for (const auto& c : fixtures::unsettled_cases) {
    SCOPED_TRACE(::testing::Message()
                 << "start " << c.start.state << "/" << c.start.suppress << ", input "
                 << ::testing::PrintToString(std::string(c.input)));
    // The oracle advances the record it is given, so it gets a copy of the constant start, which
    // is then compared with the expected end.
    filter_state s = c.start;
    EXPECT_EQ(oracle::filtered(c.input, s), c.output);
    EXPECT_EQ(s.state, c.end.state);
    EXPECT_EQ(s.suppress, c.end.suppress);
  }
}

}  // namespace
}  // namespace parclip

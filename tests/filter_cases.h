// SPDX-License-Identifier: MIT
// Inputs and the text the filter must make of them, shared by every test
// that runs an implementation of the filter.
#pragma once

#include <string_view>

#include "parclip/paren_filter.h"

namespace parclip::fixtures {

struct filter_case {
  std::string_view input;
  std::string_view output;
};

using namespace std::string_view_literals;

inline constexpr filter_case filter_cases[] = {
    {"f(x), (y)", "f, (y)"},
    {"a()b", "ab"},
    {"(x)y", "y"},
    {"f (x)", "f "},
    {"f(x) g", "f g"},
    {"a)b", "a)b"},     // a stray closer is text
    {"(a(b)c)", "c)"},  // no nesting: the first ")" ends it
    {",(a(b)c)", ",(a(b)c)"},
    {"(a,b)(c)", ""},     // a comma inside an expression does nothing
    {",(a)(b)", ",(a)"},  // the exception covers one expression only
    {", a(x)", ", a"},
    {"a, ,(b)", "a, ,"},
    {",,(x)", ",,"},  // a second comma ends the exception
    {",  \n (x)", ",  \n (x)"},
    {",\n(x)", ",\n(x)"},
    {",\t\v\f\r(x)", ",\t\v\f\r(x)"},  // all six whitespace bytes
    {"(unclosed", ""},
    {",(unclosed", ",(unclosed"},
    {"a\377b(c)", "a\377b"},  // 0xFF, in octal so that the b is not a hex digit
    {",\xa0(x)", ",\xa0"},    // 0xA0 and 0x85 are not whitespace
    {",\x85(x)", ",\x85"},
    {"a\0b(c)d"sv, "a\0bd"sv},
    {"x(1)\ny(2)\n", "x\ny\n"},
    {"a(b\nc)d\n", "ad\n"},
    {"", ""},
};

// Starts with a `suppress` that no transition leaves, which a caller of the
// public interface can hand over.  The machine writes what that flag says
// until a transition sets it: every step that changes the state sets it (to
// 1 into dropping, to 0 elsewhere), every step that keeps the state keeps it.
struct unsettled_case {
  filter_state start;
  std::string_view input;
  std::string_view output;
  filter_state end;
};

inline constexpr unsettled_case unsettled_cases[] = {
    {{after_comma, 1}, "(a)b", "(a)b", {outside, 0}},  // the "(" after the comma clears it
    {{after_comma, 1}, " \t )x", ")x", {outside, 0}},  // whitespace keeps it, ")" clears it
    {{after_comma, 1}, "\n,y", ",y", {outside, 0}},    // and so does a second comma
    {{after_comma, 1}, "  ", "", {after_comma, 1}},
    {{outside, 1}, "ab,c", ",c", {outside, 0}},  // text keeps it, a comma clears it
    {{outside, 1}, "a)b(c)d", "d", {outside, 0}},
    {{outside, -1}, "ab,c", ",c", {outside, 0}},  // any value but 0 holds the bytes back
    {{keeping, 1}, "a,(b)c", ")c", {outside, 0}},
    {{keeping, 1}, "a(b", "", {keeping, 1}},
    {{dropping, 0}, "a,(b)c", "a,(bc", {outside, 0}},  // its ")" is dropped all the same
    {{dropping, 0}, "x, (y", "x, (y", {dropping, 0}},
    {{dropping, 2}, "x)y", "y", {outside, 0}},
};

}  // namespace parclip::fixtures

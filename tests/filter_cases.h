// SPDX-License-Identifier: MIT
// Inputs and the text the filter must make of them, shared by every test
// that runs an implementation of the filter.
#pragma once

#include <string_view>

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

}  // namespace parclip::fixtures

// The option value parsers shared by every request builder.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "base/float_text.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;

// The parser's result has two layers: success or error outside, and an optional number inside.
// Text that is absent or blank counts as success and hands back the fallback, which may itself be
// empty.
TEST(PayloadValues, FloatOrRangeReadsNumbersAndDefaults) {
  struct Case {
    OptionText text;
    std::optional<float> fallback;
    std::optional<float> want;
  };
  // Trimming covers Unicode spaces as well, here U+00A0 and U+3000. The ranges "2,2" can stand in
  // a table of exact values because equal ends leave nothing to draw.
  const std::vector<Case> cases = {
      {std::nullopt, 1.0f, 1.0f},
      {"", 2.0f, 2.0f},
      {" \t ", std::nullopt, std::nullopt},
      {" 0.5 ", {}, 0.5f},
      {"\u00a00.5\u3000", {}, 0.5f},
      {"-3", {}, -3.0f},
      {"+2.5", {}, 2.5f},
      {"1e3", {}, 1000.0f},
      {".5", {}, 0.5f},
      {"5.", {}, 5.0f},
      {"2,2", {}, 2.0f},
      {" 2 , 2 ", {}, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto r = parse_float_or_range(c.text, c.fallback);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  // The first star unwraps the result and the second the optional inside it.
  EXPECT_TRUE(std::isinf(**parse_float_or_range(std::string("inf"))));
  EXPECT_TRUE(std::isnan(**parse_float_or_range(std::string("NaN"))));
  EXPECT_TRUE(std::isinf(**parse_float_or_range(std::string("1e40"))));  // beyond float: infinity
}

// A comma decides which message is used: text without one fails as a number, text with one fails
// as a range, even when just one end is bad. Outer spaces are trimmed in the message but inner
// ones stay, so " a , 1 " is quoted as 'a , 1'.
TEST(PayloadValues, FloatErrorsNameTheTrimmedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "Expected number for 'abc'"},
      {" loud ", "Expected number for 'loud'"},
      {"1,2,3", "Invalid range '1,2,3'"},
      {",5", "Invalid range ',5'"},
      {"5,", "Invalid range '5,'"},
      {" a , 1 ", "Invalid range 'a , 1'"},
      {"0x10", "Expected number for '0x10'"},
      {"1 000", "Expected number for '1 000'"},
      {"1_000", "Expected number for '1_000'"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_float_or_range(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message);
    auto w = parse_float_with_expr(text, 0.0f);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), message);
  }
  // A range needs finite ends and a finite width. In the last case both ends fit a float, but
  // their distance of 6e38 is beyond the largest float, about 3.4e38.
  for (const char* text : {"inf,1", "0,nan", "-3e38,3e38"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_float_or_range(std::string(text)).ok());
  }
}

// The text returned with a drawn value is rebuilt from the parsed ends, lower end first and
// without exponents, so "1e3,1e4" comes back as "1000,10000".
TEST(PayloadValues, RangesDrawWithinTheirEndsAndGiveTheirText) {
  struct Case {
    std::string text;
    float lo, hi;
    std::string expr;
  };
  const std::vector<Case> cases = {
      {"1,0.5", 0.5f, 1.0f, "0.5,1"},
      {" 0.8 , 0.2 ", 0.2f, 0.8f, "0.2,0.8"},
      {"-2,2", -2.0f, 2.0f, "-2,2"},
      {"2,2", 2.0f, 2.0f, "2,2"},
      {"1e3,1e4", 1000.0f, 10000.0f, "1000,10000"},
      {"-0.5,-0.25", -0.5f, -0.25f, "-0.5,-0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::set<float> seen;
    for (int i = 0; i < 200; ++i) {
      auto r = parse_float_with_expr(c.text, 9.0f);
      ASSERT_TRUE(r.ok());
      EXPECT_GE(r->value, c.lo);
      EXPECT_LE(r->value, c.hi);
      EXPECT_EQ(r->expr, c.expr);
      seen.insert(r->value);
    }
    // The "2,2" row can only ever give one value, so the spread check would fail for it.
    if (c.lo != c.hi) {
      EXPECT_GT(seen.size(), 100u);  // really drawn, not an end
    }
  }
  // Only text with a comma carries an expression: "0.25" has none, though "2,2" above has one.
  auto single = parse_float_with_expr(std::string("0.25"), 1.0f);
  EXPECT_FALSE(single->expr.has_value());
  auto absent = parse_float_with_expr(std::nullopt, 1.5f);
  EXPECT_EQ(absent->value, 1.5f);
  EXPECT_FALSE(absent->expr.has_value());
}

// The whole signed 64-bit range is accepted, and the first value past it, 9223372036854775808, is
// an error and does not wrap. Blank text is a success without a number.
TEST(PayloadValues, IntegersAndIntegerRanges) {
  EXPECT_EQ(*parse_int_or_range(std::string("+7")), 7);
  EXPECT_EQ(*parse_int_or_range(std::string(" -12 ")), -12);
  EXPECT_EQ(*parse_int_or_range(std::string("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*parse_int_or_range(std::string("9223372036854775807")), INT64_MAX);
  EXPECT_FALSE(parse_int_or_range(std::nullopt)->has_value());
  EXPECT_FALSE(parse_int_or_range(std::string("  "))->has_value());
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"1.5", "Expected integer for '1.5'"}, {"-", "Expected integer for '-'"},
      {"+", "Expected integer for '+'"},     {"9223372036854775808", "Expected integer for '9223372036854775808'"},
      {"1,x", "Invalid int range '1,x'"},    {"1,2,3", "Invalid int range '1,2,3'"},
  };
  for (const auto& [text, message] : errors) {
    auto r = parse_int_or_range(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message);
  }
  // The ends are given in reverse and both count as possible results. With 300 draws over three
  // values, missing one of them is practically impossible, so the exact set can be compared.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 300; ++i) {
    auto v = **parse_int_or_range(std::string("3,1"));
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{1, 2, 3}));
  // The distance between these ends is 2^64 - 1, which does not fit a signed 64-bit integer, and
  // the count of possible values, 2^64, does not fit an unsigned one either.
  auto wide = **parse_int_or_range(std::string("-9223372036854775808,9223372036854775807"));
  (void)wide;  // any value is inside the whole range; the draw must not overflow
}

// Case and outer spaces are ignored when matching. Unlike the number parsers, the error quotes the
// text untrimmed, as ' maybe ' shows.
TEST(PayloadValues, BooleanWords) {
  for (const char* t : {"1", "true", "YES", "On", " on "}) EXPECT_EQ(*parse_bool_text(std::string(t)), true) << t;
  for (const char* t : {"0", "false", "No", "OFF"}) EXPECT_EQ(*parse_bool_text(std::string(t)), false) << t;
  EXPECT_FALSE(parse_bool_text(std::nullopt)->has_value());
  EXPECT_FALSE(parse_bool_text(std::string(" "))->has_value());
  auto bad = parse_bool_text(std::string(" maybe "));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Expected bool for ' maybe '");
}

// The text picks the JSON type: integer, then floating point, then a boolean in any letter case,
// else a string. An integer too large for 64 bits becomes a floating-point value, and values that
// are not finite print as null.
TEST(PayloadValues, TypedJsonValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "5"},           {"-0", "0"},
      {"5.0", "5.0"},       {"1e3", "1000.0"},
      {"inf", "null"},      {"NaN", "null"},
      {"1e999", "null"},    {"TRUE", "true"},
      {"false", "false"},   {"True1", "\"True1\""},
      {"", "\"\""},         {"9223372036854775808", "9.223372036854776e+18"},
      {"soft", "\"soft\""}, {"0.5", "0.5"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(typed_json_value(text).dump(), want) << text;
}

// List items are trimmed and empty ones dropped, while order and duplicates are kept.
TEST(PayloadValues, CommaListsAndSuffixes) {
  EXPECT_EQ(split_comma_list("a, b,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_comma_list(" solo "), (std::vector<std::string>{"solo"}));
  EXPECT_EQ(split_comma_list(" , "), (std::vector<std::string>{}));
  EXPECT_EQ(split_comma_list("x,x"), (std::vector<std::string>{"x", "x"}));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = random_name_suffix();
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// float_json widens to double before printing, which exposes the float's rounding, while
// plain_decimal_text gives the shortest text for the float itself. So 0.1f is 0.10000000149011612
// in one and 0.1 in the other.
TEST(PayloadValues, FloatsWidenAndPrintShortest) {
  EXPECT_EQ(float_json(0.7f).dump(), "0.699999988079071");
  EXPECT_EQ(float_json(0.1f).dump(), "0.10000000149011612");
  EXPECT_EQ(float_json(1.0f).dump(), "1.0");
  EXPECT_EQ(float_json(NAN).dump(), "null");
  EXPECT_EQ(float_json(-INFINITY).dump(), "null");
  EXPECT_EQ(plain_decimal_text(1.0f), "1");
  EXPECT_EQ(plain_decimal_text(0.25f), "0.25");
  EXPECT_EQ(plain_decimal_text(-0.5f), "-0.5");
  EXPECT_EQ(plain_decimal_text(1e20f), "100000000000000000000");
  EXPECT_EQ(plain_decimal_text(1e-7f), "0.0000001");
  EXPECT_EQ(plain_decimal_text(0.0f), "0");
  EXPECT_EQ(plain_decimal_text(123.5f), "123.5");
  EXPECT_EQ(plain_decimal_text(0.1f), "0.1");
}

// Exactly 128 levels are accepted. The input with 200000 levels must come back as an ordinary
// error; a reader that recursed once per level could exhaust the stack and end the test program.
TEST(PayloadValues, JsonIsReadWithANestingBound) {
  EXPECT_TRUE(read_json_bounded(" [1, {\"a\": [true]}] ").ok());
  EXPECT_TRUE(read_json_bounded(std::string(128, '[') + std::string(128, ']')).ok());
  auto deep = read_json_bounded(std::string(200000, '[') + std::string(200000, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("nesting deeper than 128"), std::string::npos);
  for (const char* bad : {"", "[1,]", "{} x", "{\"a\":}", "[1", "nul"}) {
    auto r = read_json_bounded(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace velmora::cli

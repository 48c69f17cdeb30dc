/*
 * Tests JsonReader and the helpers around it: parse_json, describe_value, narrow_to_f32 and
 * decimal_to_double. Tables of input and expected result drive parameterised suites for accepted
 * values, number kinds, refused text and value descriptions; refused text is compared with the
 * full message, position included. Other tests use a reader directly to skip a value or to word a
 * type error, and the last one compares the decimal conversion with strtod on fixed and
 * pseudo-random input.
 */
#include "engine/protocol/json_reader.hpp"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using T = nlohmann::json::value_t;

struct ParseOk {
  std::string text;
  std::string dump;  // nlohmann's compact dump of the expected value
};

class ParseOkTest : public ::testing::TestWithParam<ParseOk> {};

TEST_P(ParseOkTest, ParsesToValue) {
  auto r = parse_json(GetParam().text);
  ASSERT_TRUE(r.ok()) << r.error();
  // A dump can't show whether 1 is stored as signed, unsigned or neither, so this comparison
  // leaves the number kind to the suite below.
  EXPECT_EQ(r->dump(), GetParam().dump);
}

INSTANTIATE_TEST_SUITE_P(Values, ParseOkTest,
                         ::testing::Values(ParseOk{"{}", "{}"}, ParseOk{"[]", "[]"}, ParseOk{"  null \n", "null"},
                                           ParseOk{"true", "true"}, ParseOk{"false", "false"},
                                           ParseOk{"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
                                                   "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\""},
                                           ParseOk{"\"\\u00e9\\u20ac\"", "\"\xC3\xA9\xE2\x82\xAC\""},
                                           ParseOk{"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
                                           ParseOk{"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
                                           // Keys are kept in ascending byte order; the last of a repeated key wins.
                                           ParseOk{"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
                                           ParseOk{"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
                                           ParseOk{" [ 1 , [ ] , { \"k\" : [ null ] } ] ", "[1,[],{\"k\":[null]}]"},
                                           ParseOk{"\t\r\n{\"a\"\n:\n1}\r\n", "{\"a\":1}"}));

struct NumberCase {
  std::string text;
  T kind;
  double value;  // compared as double for all kinds
};

class NumberKindTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberKindTest, KeepsTheNumberKind) {
  auto r = parse_json(GetParam().text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->type(), GetParam().kind) << GetParam().text;
  EXPECT_EQ(r->get<double>(), GetParam().value);
}

// Integers without a minus sign are unsigned up to 2^64 - 1, negative ones are signed down to
// -2^63, and one step beyond either limit falls back to a double instead of failing. A fraction or
// exponent makes a double even for whole values such as 5.0 and 1e3. -0 is a double too, since an
// integer can't hold its sign. 1e-400 is too small for a double and becomes 0, with no error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NumberKindTest,
    ::testing::Values(NumberCase{"0", T::number_unsigned, 0.0}, NumberCase{"42", T::number_unsigned, 42.0},
                      NumberCase{"18446744073709551615", T::number_unsigned, 18446744073709551615.0},
                      NumberCase{"18446744073709551616", T::number_float, 18446744073709551616.0},
                      NumberCase{"-1", T::number_integer, -1.0},
                      NumberCase{"-9223372036854775808", T::number_integer, -9223372036854775808.0},
                      NumberCase{"-9223372036854775809", T::number_float, -9223372036854775809.0},
                      NumberCase{"-0", T::number_float, -0.0}, NumberCase{"5.0", T::number_float, 5.0},
                      NumberCase{"1e3", T::number_float, 1000.0}, NumberCase{"1E+2", T::number_float, 100.0},
                      NumberCase{"-2.5e-3", T::number_float, -0.0025}, NumberCase{"1e-400", T::number_float, 0.0},
                      NumberCase{"0.1", T::number_float, 0.1}));

TEST(JsonReader, MinusZeroKeepsItsSign) {
  // -0.0 == 0.0 is true, so the equality check in the kinds suite can't see a lost sign; signbit
  // can.
  auto r = parse_json("-0");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::signbit(r->get<double>()));
  auto u = parse_json("-0.0");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(std::signbit(u->get<double>()));
}

TEST(JsonReader, LargeIntegersAreExact) {
  auto r = parse_json("[18446744073709551615,-9223372036854775808]");
  ASSERT_TRUE(r.ok());
  // Read back as integers on purpose: as a double, 2^64 - 1 would round to 2^64 and hide an error
  // of one.
  EXPECT_EQ((*r)[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*r)[1].get<std::int64_t>(), INT64_MIN);
}

struct ParseErr {
  std::string text;
  std::string error;
};

class ParseErrTest : public ::testing::TestWithParam<ParseErr> {};

TEST_P(ParseErrTest, ReportsTheErrorWithPosition) {
  auto r = parse_json(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().text;
}

// For a wrong byte the column is that byte, counted from 1. At the end of input it is the last
// byte read, so empty input gives column 0. A bad surrogate pair is noticed after its second
// escape, at column 13, the last hex digit. The malformed UTF-8 rows cover a stray byte, a cut-off
// sequence, an encoded surrogate (ED A0 80) and an overlong form (C0 AF); they are reported at the
// first byte of the sequence. 1e400 is an error, although 1e-400 is accepted as 0.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseErrTest,
    ::testing::Values(
        ParseErr{"", "EOF while parsing a value at line 1 column 0"},
        ParseErr{"   ", "EOF while parsing a value at line 1 column 3"},
        ParseErr{"{}{", "trailing characters at line 1 column 3"},
        ParseErr{"{\"action\":\"status\"} x", "trailing characters at line 1 column 21"},
        ParseErr{"{", "EOF while parsing an object at line 1 column 1"},
        ParseErr{"[", "EOF while parsing a list at line 1 column 1"},
        ParseErr{"[1", "EOF while parsing a list at line 1 column 2"},
        ParseErr{"[1,", "EOF while parsing a value at line 1 column 3"},
        ParseErr{"[1,]", "trailing comma at line 1 column 4"},
        ParseErr{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ParseErr{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ParseErr{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ParseErr{"{1:2}", "key must be a string at line 1 column 2"},
        ParseErr{"{,}", "key must be a string at line 1 column 2"},
        ParseErr{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ParseErr{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ParseErr{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ParseErr{"nul", "EOF while parsing a value at line 1 column 3"},
        ParseErr{"nulx", "expected ident at line 1 column 4"},
        ParseErr{"tru", "EOF while parsing a value at line 1 column 3"},
        ParseErr{"fals3", "expected ident at line 1 column 5"}, ParseErr{"x", "expected value at line 1 column 1"},
        ParseErr{"[1,\n  @]", "expected value at line 2 column 3"}, ParseErr{"01", "invalid number at line 1 column 2"},
        ParseErr{"-", "EOF while parsing a value at line 1 column 1"},
        ParseErr{"-a", "invalid number at line 1 column 2"},
        ParseErr{"1.", "EOF while parsing a value at line 1 column 2"},
        ParseErr{"1.x", "invalid number at line 1 column 3"},
        ParseErr{"1e", "EOF while parsing a value at line 1 column 2"},
        ParseErr{"1e+x", "invalid number at line 1 column 4"},
        ParseErr{"1e400", "number out of range at line 1 column 5"},
        ParseErr{"-1e400", "number out of range at line 1 column 6"},
        ParseErr{"\"\\x\"", "invalid escape at line 1 column 3"},
        ParseErr{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        ParseErr{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ParseErr{"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
        ParseErr{"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ParseErr{"\"\\ude00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        ParseErr{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ParseErr{"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        ParseErr{"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
        ParseErr{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        ParseErr{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
        ParseErr{"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"}));

// Gives depth opening brackets followed by as many closing ones, so the column of a failing
// bracket equals its nesting level.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, NestingLimit) {
  // 127 levels are the most that pass. The error comes at the opening bracket of level 128, before
  // anything inside it is read.
  EXPECT_TRUE(parse_json(nested(127)).ok());
  auto r = parse_json(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  // Objects count like arrays.
  std::string objs;
  // Builds 127 objects, one inside the other, with 1 as the innermost value. That just fits; the
  // array put around them afterwards is level 128, which shows that both kinds share one counter.
  for (int i = 0; i < 127; ++i) objs += "{\"a\":";
  objs += "1";
  objs += std::string(127, '}');
  EXPECT_TRUE(parse_json(objs).ok());
  EXPECT_FALSE(parse_json("[" + objs + "]").ok());
  // Very deep input fails without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1000000, '[')).ok());
}

TEST(JsonReader, SkipValueChecksSyntaxAndNesting) {
  struct Case {
    std::string text;
    std::string error;  // empty: skips fine
  };
  const Case cases[] = {
      {"{\"a\":[1,{\"b\":null}],\"c\":\"x\"}", ""},
      {"1e999", ""},  // syntax only: a skipped number is not converted
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {nested(127), ""},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    // The reader works on the text held by the case, which outlives it.
    JsonReader reader(c.text);
    auto r = reader.skip_value();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
      // end() succeeds only if nothing but whitespace is left, so this shows that the whole value
      // was skipped and not just its first part.
      EXPECT_TRUE(reader.end().ok());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(JsonReader, PositionsCountBytesOnTheLine) {
  // Columns count bytes, so a two-byte character counts twice.
  auto r = parse_json("[\"\xC3\xA9\" x]");
  ASSERT_FALSE(r.ok());
  // The bracket, the quote, the two bytes of the character, the closing quote and the space fill
  // columns 1 to 6, so x is at 7.
  EXPECT_EQ(r.error(), "expected `,` or `]` at line 1 column 7");
}

struct DescribeCase {
  std::string json;
  std::string description;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, DescribesValue) {
  auto v = parse_json(GetParam().json);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(describe_value(*v), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, DescribeTest,
    ::testing::Values(
        DescribeCase{"null", "null"}, DescribeCase{"true", "boolean `true`"}, DescribeCase{"false", "boolean `false`"},
        DescribeCase{"42", "integer `42`"}, DescribeCase{"-7", "integer `-7`"},
        DescribeCase{"5.0", "floating point `5.0`"}, DescribeCase{"-0", "floating point `-0.0`"},
        DescribeCase{"0.25", "floating point `0.25`"}, DescribeCase{"1000", "integer `1000`"},
        DescribeCase{"1e3", "floating point `1000.0`"}, DescribeCase{"0.00001", "floating point `0.00001`"},
        DescribeCase{"0.000001", "floating point `1e-6`"}, DescribeCase{"1.5e-7", "floating point `1.5e-7`"},
        DescribeCase{"1e15", "floating point `1000000000000000.0`"}, DescribeCase{"1e16", "floating point `1e16`"},
        DescribeCase{"1e20", "floating point `1e20`"},
        DescribeCase{"18446744073709551616", "floating point `1.8446744073709552e19`"},
        DescribeCase{"\"abc\"", "string \"abc\""}, DescribeCase{"\"q\\\"b\\\\ 'x'\"", "string \"q\\\"b\\\\ 'x'\""},
        DescribeCase{"\"\\t\\r\\n\\u0000\"", "string \"\\t\\r\\n\\0\""},
        DescribeCase{"\"\\u0001\\u007f\\u2028\"", "string \"\\u{1}\\u{7f}\\u{2028}\""},
        DescribeCase{"\"\xC3\xA9\"", "string \"\xC3\xA9\""}, DescribeCase{"[1]", "sequence"},
        DescribeCase{"{}", "map"}));

TEST(JsonReader, InvalidTypeReadsTheValueToDescribeIt) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A scalar is read first so that its value can be quoted, which puts the position at its last
  // byte: 4 for 12.5. An array is named from its opening bracket without being read, hence column
  // 0. If reading the scalar fails, as with nul, that syntax error is returned in place of the
  // type error.
  const Case cases[] = {
      {"\"abc\" ,", "invalid type: string \"abc\", expected f32 at line 1 column 5"},
      {"[1,2]", "invalid type: sequence, expected f32 at line 1 column 0"},
      {"null", "invalid type: null, expected f32 at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"12.5", "invalid type: floating point `12.5`, expected f32 at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    EXPECT_EQ(reader.invalid_type("f32").text, c.error) << c.text;
  }
}

TEST(NarrowToF32, RoundsAndSaturatesToInfinity) {
  // A value beyond the float range becomes infinity with its sign kept. 16777217 is 2^24 + 1,
  // halfway between two floats, and goes to the even one, 16777216.
  EXPECT_EQ(narrow_to_f32(0.5), 0.5f);
  EXPECT_EQ(narrow_to_f32(1e39), INFINITY);
  EXPECT_EQ(narrow_to_f32(-1e39), -INFINITY);
  EXPECT_EQ(narrow_to_f32(1e300), INFINITY);
  EXPECT_EQ(narrow_to_f32(3.4028235e38), 3.4028235e38f);
  EXPECT_EQ(narrow_to_f32(16777217.0), 16777216.0f);
  const float tiny = narrow_to_f32(-1e-50);
  EXPECT_EQ(tiny, 0.0f);
  // -1e-50 is too small even for a subnormal float and becomes zero, but must stay negative; the
  // equality above would accept either sign.
  EXPECT_TRUE(std::signbit(tiny));
  EXPECT_TRUE(std::isnan(narrow_to_f32(NAN)));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The short-decimal fast path must give exactly what correct rounding gives.
TEST(DecimalToDouble, AgreesWithCorrectRounding) {
  // The fixed seed gives the same inputs in each run, so a failure can be repeated.
  std::mt19937_64 rng(77);
  // Values near the limits of exact arithmetic: 1e22 is the largest power of ten a double holds
  // exactly and 1e23 is not exact; 9007199254740993 is 2^53 + 1, a tie between two doubles. 5e-324
  // is the smallest subnormal. A leading plus, which JSON text doesn't allow, is accepted by this
  // function.
  const char* fixed[] = {"0.1",
                         "0.3",
                         "1e22",
                         "1e23",
                         "9007199254740993",
                         "9007199254740992.5",
                         "123456789012345678",
                         "0.000000000000000000001",
                         "4.35",
                         "-0.0",
                         "2.2250738585072014e-308",
                         "1.7976931348623157e308",
                         "5e-324",
                         "1e-400",
                         "0.30000000000000004",
                         "+2.5"};
  for (const char* t : fixed) {
    EXPECT_EQ(decimal_to_double(t), std::strtod(t, nullptr)) << t;
  }
  for (int i = 0; i < 20000; ++i) {
    // Up to 17 digits, so many of the numbers lie above 2^53 and can't be converted to a double
    // without rounding.
    const std::uint64_t digits = rng() % 100000000000000000ull;
    const int point = static_cast<int>(rng() % 19);
    std::string s = std::to_string(digits);
    // point is the number of digits after the decimal point: 12345 with 2 becomes 123.45, and with
    // 0 it becomes 12345. with a bare point at the end. If point isn't smaller than the digit
    // count, the number stays whole.
    if (point < static_cast<int>(s.size())) s.insert(s.size() - static_cast<std::size_t>(point), ".");
    if (s[0] == '.') s.insert(0, "0");
    // About a third of the inputs also get an exponent from -25 to 24, which reaches past the
    // powers of ten that a double holds exactly.
    if (rng() % 3 == 0) s += "e" + std::to_string(static_cast<int>(rng() % 50) - 25);
    EXPECT_EQ(decimal_to_double(s), std::strtod(s.c_str(), nullptr)) << s;
  }
}

}  // namespace
}  // namespace velmora

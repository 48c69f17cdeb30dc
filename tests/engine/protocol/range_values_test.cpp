/*
 * Pins down what expand_range_values makes of a parsed request: a numeric text becomes a float, a
 * text with two ends becomes one number drawn between them, and other texts, including those under
 * text fields, stay as they are. Most tests go through expand, which parses JSON, rewrites the
 * value with the caller's RangeRng and hands back the result. Each test that draws seeds its own
 * generator, so its numbers repeat from run to run. The last tests carry a rewritten value on into
 * command_from_value and check parse_decimal_float alone.
 */
#include "engine/protocol/range_values.hpp"

#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {
namespace {

using T = nlohmann::json::value_t;

// The generator comes in by reference, so successive calls with the same rng continue one stream
// of draws instead of repeating the first.
nlohmann::json expand(const std::string& json, RangeRng& rng) {
  auto v = parse_json(json);
  EXPECT_TRUE(v.ok()) << v.error();
  return expand_range_values(std::move(*v), std::nullopt, rng).value;
}

// Cases whose outcome does not depend on the draw.
struct FixedCase {
  std::string request;
  std::string expected;  // compact dump
};

class RangeFixedTest : public ::testing::TestWithParam<FixedCase> {};

// Comparing dumps checks types as well as values, since 7 and 7.0 print differently.
// nlohmann::json keeps object keys sorted, so expected texts must list keys in alphabetical order
// whatever order the request used.
TEST_P(RangeFixedTest, Rewrites) {
  RangeRng rng(1);
  EXPECT_EQ(expand(GetParam().request, rng).dump(), GetParam().expected) << GetParam().request;
}

// Two whole ends give an integer and any other pair a float: "5,5" becomes 5, "1.5, 1.5" becomes
// 1.5 with its companion respelled without the blank. A single number always becomes a float, so
// "8" gives 8.0. interval and repeat_delay share the companion repeat_delay_expr, and the first in
// key order fills it: "3,3" from interval stays when "4,4" follows. pitch and semitones share
// pitch_expr in the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, RangeFixedTest,
    ::testing::Values(
        // Numeric texts under numeric fields and unknown keys.
        FixedCase{R"({"volume":" 7 "})", R"({"volume":7.0})"}, FixedCase{R"({"volume":"1e3"})", R"({"volume":1000.0})"},
        FixedCase{R"({"volume":"\u00a07\u3000"})", R"({"volume":7.0})"},
        FixedCase{R"({"volume":"abc"})", R"({"volume":"abc"})"},
        FixedCase{R"({"volume":"0x10"})", R"({"volume":"0x10"})"},
        FixedCase{R"({"volume":"1e400"})", R"({"volume":"1e400"})"},
        FixedCase{R"({"volume":"1e-400"})", R"({"volume":0.0})"},
        FixedCase{R"({"volume":"inf"})", R"({"volume":"inf"})"},
        FixedCase{R"({"volume":"   "})", R"({"volume":"   "})"}, FixedCase{R"({"volume":""})", R"({"volume":""})"},
        FixedCase{R"({"bands":"8"})", R"({"bands":8.0})"}, FixedCase{R"({"whatever":"+.5"})", R"({"whatever":0.5})"},
        FixedCase{R"({"whatever":"5."})", R"({"whatever":5.0})"},
        FixedCase{R"({"whatever":"."})", R"({"whatever":"."})"},
        FixedCase{R"({"whatever":"1e"})", R"({"whatever":"1e"})"},
        // Degenerate ranges.
        FixedCase{R"({"pan":"5,5"})", R"({"pan":5,"pan_expr":"5,5"})"},
        FixedCase{R"({"pan":"1.5, 1.5"})", R"({"pan":1.5,"pan_expr":"1.5,1.5"})"},
        FixedCase{R"({"repeat_delay":"-3,-3"})", R"({"repeat_delay":-3,"repeat_delay_expr":"-3,-3"})"},
        // Ranges that are not ranges stay texts.
        FixedCase{R"({"volume":"1,2,3"})", R"({"volume":"1,2,3"})"},
        FixedCase{R"({"volume":"nan,1"})", R"({"volume":"nan,1"})"},
        FixedCase{R"({"volume":"1,inf"})", R"({"volume":"1,inf"})"},
        FixedCase{R"({"volume":"-inf,inf"})", R"({"volume":"-inf,inf"})"},
        FixedCase{R"({"volume":",1"})", R"({"volume":",1"})"},
        // Companion keys keep their texts; the request's own companion wins.
        FixedCase{R"({"pan_expr":"5,1"})", R"({"pan_expr":"5,1"})"}, FixedCase{R"({"_expr":"3"})", R"({"_expr":"3"})"},
        FixedCase{R"({"pan":"1,1","pan_expr":"5,1"})", R"({"pan":1,"pan_expr":"5,1"})"},
        FixedCase{R"({"pitch_expr":"9,9","semitones":"2,2"})", R"({"pitch_expr":"9,9","semitones":2})"},
        FixedCase{R"({"pitch":"0,0","semitones":"5,5"})", R"({"pitch":0,"pitch_expr":"0,0","semitones":5})"},
        FixedCase{R"({"interval":"3,3","repeat_delay":"4,4"})",
                  R"({"interval":3,"repeat_delay":4,"repeat_delay_expr":"3,3"})"},
        // Texts under text, flag and list fields stay texts.
        FixedCase{R"({"name":"42","priority":"1","text":"1,000","loop":"1"})",
                  R"({"loop":"1","name":"42","priority":"1","text":"1,000"})"},
        FixedCase{R"({"parents":["1","2,2"]})", R"({"parents":["1","2,2"]})"},
        FixedCase{R"({"plays":["7",{"volume":"2,2","name":"5"}]})",
                  R"({"plays":["7",{"name":"5","volume":2,"volume_expr":"2,2"}]})"},
        // Nested arrays under an unknown key convert, without a companion.
        FixedCase{R"({"list":["2,2","3"]})", R"({"list":[2,3.0]})"},
        // A request given by position: numeric positions convert, text positions stay.
        FixedCase{R"(["play","42","7.wav",null,null,"2"])", R"(["play","42","7.wav",null,null,2.0])"},
        // Numbers, flags and null are unchanged.
        FixedCase{R"({"volume":0.5,"loop":true,"pan":null})", R"({"loop":true,"pan":null,"volume":0.5})"},
        FixedCase{R"("3")", R"(3.0)"}));

TEST(RangeValues, FloatRangeDrawsWithinAndKeepsCompanion) {
  RangeRng rng(7);
  for (int i = 0; i < 200; ++i) {
    auto v = expand(R"({"volume":"0.2,0.8"})", rng);
    // The type is asserted first because get<double> would also convert an integer and hide a
    // wrong type.
    ASSERT_EQ(v["volume"].type(), T::number_float);
    const double x = v["volume"].get<double>();
    EXPECT_GE(x, 0.2);
    EXPECT_LE(x, 0.8);
    EXPECT_EQ(v["volume_expr"], "0.2,0.8");
  }
}

// The ends are given high to low on purpose: "8,2" must draw from 2 to 8 and record the companion
// as "2,8".
TEST(RangeValues, IntegerRangeReachesBothEndsInOrder) {
  RangeRng rng(11);
  std::set<std::int64_t> seen;
  // With seven possible values, 400 draws leave practically no chance of missing one, and the
  // fixed seed keeps the result stable.
  for (int i = 0; i < 400; ++i) {
    auto v = expand(R"({"pan":"8,2"})", rng);
    ASSERT_TRUE(v["pan"].is_number_integer());
    const auto x = v["pan"].get<std::int64_t>();
    EXPECT_GE(x, 2);
    EXPECT_LE(x, 8);
    seen.insert(x);
    EXPECT_EQ(v["pan_expr"], "2,8");
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{2, 3, 4, 5, 6, 7, 8}));
}

TEST(RangeValues, SmallSignedAndWholeFloatRanges) {
  RangeRng rng(3);
  std::set<std::int64_t> signed_seen, whole_seen;
  for (int i = 0; i < 300; ++i) {
    auto a = expand(R"({"x":"-1,1"})", rng);
    ASSERT_TRUE(a["x"].is_number_integer()) << a.dump();
    signed_seen.insert(a["x"].get<std::int64_t>());
    // nlohmann parses a literal without a minus sign as unsigned, so a drawn 0 or 1 must carry
    // that type too, while -1 is signed.
    EXPECT_EQ(a["x"].type(), a["x"].get<std::int64_t>() < 0 ? T::number_integer : T::number_unsigned);
    // Ends written with a fraction still count as whole when the fraction is zero, so "2.0,3.0"
    // draws the integers 2 and 3.
    auto b = expand(R"({"x":"2.0,3.0"})", rng);
    ASSERT_TRUE(b["x"].is_number_integer());
    whole_seen.insert(b["x"].get<std::int64_t>());
  }
  EXPECT_EQ(signed_seen, (std::set<std::int64_t>{-1, 0, 1}));
  EXPECT_EQ(whole_seen, (std::set<std::int64_t>{2, 3}));
}

TEST(RangeValues, HugeIntegerEndsAreClamped) {
  RangeRng rng(5);
  auto v = expand(R"({"x":"1e300,1e300"})", rng);
  ASSERT_TRUE(v["x"].is_number_integer());
  EXPECT_EQ(v["x"].get<std::int64_t>(), INT64_MAX);
  // Indexing a non-const object with an absent key inserts null, which is why a missing companion
  // compares equal to nullptr.
  EXPECT_EQ(v["x_expr"], nullptr);  // no companion for an unknown key
  auto w = expand(R"({"x":"-1e300,-1e300"})", rng);
  EXPECT_EQ(w["x"].get<std::int64_t>(), INT64_MIN);
  // The full 64-bit range draws any value without overflow.
  auto full = expand(R"({"x":"-1e300,1e300"})", rng);
  // This range holds 2^64 values, a count that wraps to 0 in 64 bits, so the draw cannot simply
  // reduce by the number of values.
  EXPECT_TRUE(full["x"].is_number_integer());
  // A huge float range still draws a finite value inside it.
  auto wide = expand(R"({"x":"-1.7e308,0.5"})", rng);
  ASSERT_TRUE(wide["x"].is_number_float());
  EXPECT_GE(wide["x"].get<double>(), -1.7e308);
  EXPECT_LE(wide["x"].get<double>(), 0.5);
}

TEST(RangeValues, CompanionTextIsPlainDecimal) {
  RangeRng rng(9);
  // The fraction in 0.25 makes this a float range. Its ends are sorted, and 1e21 is written out
  // digit by digit instead of with an exponent.
  auto v = expand(R"({"fadein":"1e21,0.25"})", rng);
  EXPECT_EQ(v["fadein_expr"], "0.25,1000000000000000000000");
  auto w = expand(R"({"interval":"0.1,0.3"})", rng);
  EXPECT_EQ(w["repeat_delay_expr"], "0.1,0.3");
  EXPECT_TRUE(w["interval"].is_number_float());
}

TEST(RangeValues, SameSeedSameDraws) {
  RangeRng a(42), b(42);
  for (int i = 0; i < 20; ++i) {
    // Each side has its own generator, so the unspecified order in which the two arguments are
    // evaluated cannot change the draws.
    EXPECT_EQ(expand(R"({"volume":"0,1.5","pan":"-5,5"})", a), expand(R"({"volume":"0,1.5","pan":"-5,5"})", b));
  }
}

TEST(RangeValues, RangeReachesTheCommand) {
  RangeRng rng(2);
  auto v =
      expand(R"({"action":"play","name":"42","volume":"0.5","pan":"-1,1","interval":"0.1,0.3","priority":"1"})", rng);
  auto c = command_from_value(std::move(v));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->name, "42");
  EXPECT_EQ(c->priority, "1");
  EXPECT_EQ(c->volume, 0.5f);
  ASSERT_TRUE(c->pan.has_value());
  EXPECT_EQ(c->pan_expr, "-1,1");
  EXPECT_EQ(c->repeat_delay_expr, "0.1,0.3");
  // A numeric text for an integer field still needs a JSON integer.
  auto bad = command_from_value(expand(R"({"action":"x","bands":"8"})", rng));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: floating point `8.0`, expected usize");
}

TEST(ParseDecimalFloat, Grammar) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  const Case cases[] = {{"1", true, 1},       {"-2.5", true, -2.5}, {"+3", true, 3},      {".5", true, 0.5},
                        {"5.", true, 5},      {"1E2", true, 100},   {"1e-2", true, 0.01}, {"", false, 0},
                        {"-", false, 0},      {"e5", false, 0},     {"1e", false, 0},     {"1e+", false, 0},
                        {"0x10", false, 0},   {"1 ", false, 0},     {"1_000", false, 0},  {"--1", false, 0},
                        {"1e-400", true, 0.0}};
  for (const auto& c : cases) {
    auto r = parse_decimal_float(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The value of a refused case is only a filler, so it is compared just when a result is both
    // expected and present.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  // The words for infinity and NaN are accepted in mixed case here, yet expand_range_values leaves
  // "inf" in a request as text. Accepting a word in this grammar does not make it a number there.
  EXPECT_TRUE(std::isinf(*parse_decimal_float("Infinity")));
  EXPECT_TRUE(std::isinf(*parse_decimal_float("-INF")));
  EXPECT_TRUE(std::isnan(*parse_decimal_float("NaN")));
}

}  // namespace
}  // namespace velmora

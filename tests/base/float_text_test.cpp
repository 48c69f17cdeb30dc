/*
 * Pins down the text layouts of floating-point numbers with tables of values and their expected
 * strings. The 64-bit rows send one value through three functions; the 32-bit JSON writer and the
 * debug notation have tables of their own, because they change from plain digits to an exponent at
 * other sizes. Further tests parse the text with strtof and expect exactly the same float again.
 */
#include "base/float_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// One value with its three expected texts, which differ most at the extremes: 1e16 is "1e16" in
// the first, "1e+16" in the second and written out in full in the third.
struct F64Case {
  double value;
  std::string description;  // reader error layout
  std::string json;         // writer layout, 64-bit
  std::string plain;        // range text layout
};

class Float64LayoutTest : public ::testing::TestWithParam<F64Case> {};

TEST_P(Float64LayoutTest, EachLayout) {
  const auto& c = GetParam();
  EXPECT_EQ(float_description_text(c.value), c.description);
  EXPECT_EQ(json_float64_text(c.value), c.json);
  EXPECT_EQ(plain_decimal_text(c.value), c.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Float64LayoutTest,
    ::testing::Values(F64Case{0.0, "0.0", "0.0", "0"}, F64Case{-0.0, "-0.0", "-0.0", "-0"},
                      F64Case{1.0, "1.0", "1.0", "1"}, F64Case{-3.0, "-3.0", "-3.0", "-3"},
                      F64Case{0.25, "0.25", "0.25", "0.25"}, F64Case{12.5, "12.5", "12.5", "12.5"},
                      F64Case{0.1, "0.1", "0.1", "0.1"}, F64Case{0.00001, "0.00001", "0.00001", "0.00001"},
                      F64Case{0.000001, "1e-6", "1e-6", "0.000001"}, F64Case{1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
                      F64Case{1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
                      F64Case{1e16, "1e16", "1e+16", "10000000000000000"},
                      F64Case{1.8446744073709552e19, "1.8446744073709552e19", "1.8446744073709552e+19",
                              "18446744073709552000"},
                      F64Case{-2.5e300, "-2.5e300", "-2.5e+300", "-25" + std::string(299, '0')}));

struct F32Case {
  float value;
  std::string json;
};

class Float32LayoutTest : public ::testing::TestWithParam<F32Case> {};

TEST_P(Float32LayoutTest, WriterLayout) { EXPECT_EQ(json_float32_text(GetParam().value), GetParam().json); }

// The limits differ from the 64-bit ones: 1e-6 is still written as 0.000001, and the exponent
// starts at 1e13 instead of 1e16.
INSTANTIATE_TEST_SUITE_P(Table, Float32LayoutTest,
                         ::testing::Values(F32Case{0.0f, "0.0"}, F32Case{-0.0f, "-0.0"}, F32Case{0.5f, "0.5"},
                                           F32Case{1.0f, "1.0"}, F32Case{12.5f, "12.5"}, F32Case{0.1f, "0.1"},
                                           F32Case{1e-6f, "0.000001"}, F32Case{1e-7f, "1e-7"},
                                           F32Case{1.5e-7f, "1.5e-7"}, F32Case{1e12f, "1000000000000.0"},
                                           F32Case{1e13f, "1e+13"}, F32Case{-1.25e20f, "-1.25e+20"},
                                           F32Case{16777216.0f, "16777216.0"},
                                           F32Case{3.4028235e38f, "3.4028235e+38"}));

// Includes 1.4e-45, the smallest float above zero. strtof parses straight to float, so no second
// rounding through double can hide a missing digit.
TEST(Float32Layout, EveryWrittenValueReadsBack) {
  const float values[] = {0.1f, 1.0f / 3.0f, 2.7182817f, 1e-30f, 1.4e-45f, 123456.79f, -0.3f};
  for (float v : values) {
    const std::string text = json_float32_text(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

// Small values change over one decade earlier than in the 64-bit reader layout: 0.0001 stays plain
// but 1e-5 takes an exponent. Large ones change at 1e16, with no plus sign.
TEST(DebugNotation, FloatTable) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.0f, "-2.0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {0.8f, "0.8"},
      {100.0f, "100.0"},
      {123456.79f, "123456.79"},
      {0.0001f, "0.0001"},
      {1e-5f, "1e-5"},
      {-1e-5f, "-1e-5"},
      {1.5e-7f, "1.5e-7"},
      {1e16f, "1e16"},
      {1.2e17f, "1.2e17"},
      {9.999999e15f, "9999999000000000.0"},
      {16777216.0f, "16777216.0"},
      {123456790.0f, "123456790.0"},
      {0.001f, "0.001"},
      {0.00012345f, "0.00012345"},
      {-0.75f, "-0.75"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (auto& c : cases) EXPECT_EQ(debug_float(c.v), c.text) << "value " << c.v;
  EXPECT_EQ(debug_float(std::nanf("")), "NaN");
}

TEST(DebugNotation, FloatReadsBack) {
  const float values[] = {0.3f, 1.0f / 3.0f, 2.7182817f, 1e-30f, 6.02e23f, 440.0f, -0.25f, 5e-5f};
  for (float v : values) {
    std::string s = debug_float(v);
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
  }
}

// A missing value reads "None"; a present one is wrapped in "Some(...)" around its debug_float
// text.
TEST(DebugNotation, OptionalFloat) {
  EXPECT_EQ(debug_opt_float(std::nullopt), "None");
  EXPECT_EQ(debug_opt_float(0.5f), "Some(0.5)");
  EXPECT_EQ(debug_opt_float(1.0f), "Some(1.0)");
  EXPECT_EQ(debug_opt_float(1e-5f), "Some(1e-5)");
}

}  // namespace
}  // namespace velmora

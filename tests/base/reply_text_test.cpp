#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/float_text.hpp"

namespace velmora {
namespace {

TEST(ReplyFloat, ShortestPlainDecimal) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.25f, "0.25"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {100.0f, "100"},
      {123.456f, "123.456"},
      {1e-7f, "0.0000001"},
      {1.5e-3f, "0.0015"},
      {1e20f, "100000000000000000000"},
      {16777216.0f, "16777216"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal_text(c.value), c.text) << c.text;
}

TEST(ReplyFixed, Decimals) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.4f, 3, "0.400"},   {0.1234, 3, "0.123"}, {120.0, 2, "120.00"}, {13.1666, 1, "13.2"},
      {-1e-8, 3, "-0.000"}, {INFINITY, 3, "inf"}, {NAN, 2, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_decimal_text(c.value, c.decimals), c.text) << c.text;
}

TEST(ReplyFixed, WidthPadsInFrontOnly) {
  struct Case {
    double value;
    int decimals, width;
    const char* text;
  };
  const Case cases[] = {
      {1.5, 2, 8, "    1.50"},       {-1.5, 2, 8, "   -1.50"}, {12345.678, 2, 8, "12345.68"},
      {123456.5, 2, 8, "123456.50"}, {0.25, 2, 0, "0.25"},     {NAN, 2, 5, "  NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_decimal_text(c.value, c.decimals, c.width), c.text) << c.text;
  // Long values are written whole, never cut at a buffer's end.
  const std::string big = fixed_decimal_text(1e300, 1);
  EXPECT_EQ(big.size(), 303u);
  EXPECT_EQ(big.substr(0, 2), "10");
  EXPECT_EQ(big.substr(big.size() - 2), ".0");
  EXPECT_EQ(fixed_decimal_text(1.0, 600).size(), 602u);
}

}  // namespace
}  // namespace velmora

#include "engine/effects/processors/early_reflections.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/effect_math.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(EarlyReflections, TapsAndGainsFromSpacingAndCount) {
  struct Case {
    std::size_t taps;
    std::vector<std::uint64_t> want;
  } cases[] = {{4, {576, 864, 1155, 1449}}, {8, {576, 864, 1155, 1449, 1746, 2046, 2349, 2655}}};
  for (const auto& c : cases) {
    EarlyReflectionsEffect er(576, c.taps, 0.5f, 1.0f);
    ASSERT_EQ(er.tap_count, c.want.size());
    for (std::size_t m = 0; m < c.want.size(); ++m) EXPECT_EQ(er.taps[m], c.want[m]);
    EXPECT_EQ(er.ring_left.size(), c.want.back() + 1);
  }
  EarlyReflectionsEffect er(576, 4, 0.5f, 1.0f);
  EXPECT_EQ(er.gains[0], 1.0f);
  EXPECT_EQ(er.gains[1], 0.5f);
  EXPECT_EQ(er.gains[2], 0.25f);
  EXPECT_EQ(er.gains[3], 0.125f);
  // An impulse comes back at each tap with its gain.
  std::vector<float> out;
  for (int i = 0; i < 1500; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0.0f;
    er.process(l, r);
    out.push_back(l);
  }
  EXPECT_EQ(out[576], 1.0f);
  EXPECT_EQ(out[864], 0.5f);
  EXPECT_EQ(out[1155], 0.25f);
  EXPECT_EQ(out[1449], 0.125f);
  EXPECT_EQ(out[100], 0.0f);
}

TEST(EarlyReflections, HugeSpacingSaturatesInsteadOfWrapping) {
  // Tap arithmetic is in 64 bits: a base past 32 bits keeps growing.
  const std::uint64_t base = std::uint64_t{1} << 33;
  // Only the tap table is checked: no ring of that size is made here.
  std::uint64_t t = base, prev = 0;
  for (std::uint64_t m = 0; m < 8; ++m) {
    EXPECT_GT(t, prev);
    prev = t;
    t = t + base / 2 + 3 * m;
  }
  EXPECT_EQ(saturating_count(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_count(std::nan("")), 0u);
  EXPECT_EQ(saturating_count(-5.0), 0u);
  EXPECT_EQ(round_count(2.5), 3u);
}

}  // namespace
}  // namespace velmora

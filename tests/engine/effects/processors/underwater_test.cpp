#include "engine/effects/processors/underwater.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fx;

TEST(Underwater, DefaultsSweepBetween675And1125HzOnceEvery2857Ms) {
  UnderwaterEffect u(900.0f, 0.35f, 0.25f, 48000.0f, 1.0f);
  float lo = 1e9f, hi = 0.0f;
  std::size_t wraps = 0, first_wrap = 0, second_wrap = 0;
  float last_phase = 0.0f;
  for (std::size_t i = 0; i < 48000 * 6; ++i) {
    const float c = u.next_cutoff();
    lo = std::min(lo, c);
    hi = std::max(hi, c);
    if (u.phase < last_phase) {
      ++wraps;
      (wraps == 1 ? first_wrap : second_wrap) = i;
    }
    last_phase = u.phase;
  }
  EXPECT_NEAR(lo, 675.0f, 0.1f);
  EXPECT_NEAR(hi, 1125.0f, 0.1f);
  ASSERT_GE(wraps, 2u);
  // The phase runs in 32-bit floats, which stretches the period by about 0.1 %.
  EXPECT_NEAR((second_wrap - first_wrap) / 48000.0, 1.0 / 0.35, 0.005);
  // Below 200 Hz the bounds cross: the upper one (0.4 x rate) wins.
  UnderwaterEffect slow(900.0f, 0.35f, 0.25f, 100.0f, 1.0f);
  EXPECT_EQ(slow.next_cutoff(), 40.0f);
}

}  // namespace
}  // namespace velmora

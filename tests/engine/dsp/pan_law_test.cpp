#include "engine/dsp/pan_law.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// sqrt(2) x the equal-power factors, each capped at 1, from the angle form.
PanGains capped_equal_power(double pan) {
  const double a = (std::clamp(pan, -1.0, 1.0) + 1.0) * 0.7853981633974483;
  return PanGains{static_cast<float>(std::min(1.0, std::sqrt(2.0) * std::cos(a))),
                  static_cast<float>(std::min(1.0, std::sqrt(2.0) * std::sin(a)))};
}

TEST(LivePanLaw, TableOfGains) {
  struct Case {
    float pan, left, right;
  };
  const Case cases[] = {
      {0.0f, 1.0f, 1.0f},          {1.0f, 0.0f, 1.0f},        {-1.0f, 1.0f, 0.0f},
      {0.5f, 0.5411961f, 1.0f},  // sqrt(2) cos(3 pi/8)
      {-0.5f, 1.0f, 0.5411961f},   {0.25f, 0.7856950f, 1.0f}, {0.001f, 0.9992143f, 1.0f},
      {-0.001f, 1.0f, 0.9992143f}, {3.0f, 0.0f, 1.0f},  // clamped
      {-2.0f, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const PanGains g = live_pan_gains(c.pan);
    EXPECT_NEAR(g.left, c.left, 2e-6f) << c.pan;
    EXPECT_NEAR(g.right, c.right, 2e-6f) << c.pan;
  }
}

TEST(LivePanLaw, IsTheCappedEqualPowerLawAndContinuous) {
  float last_l = 1.0f, last_r = 0.0f;
  for (int i = -1000; i <= 1000; ++i) {
    const float pan = static_cast<float>(i) / 1000.0f;
    const PanGains g = live_pan_gains(pan);
    const PanGains want = capped_equal_power(pan);
    ASSERT_NEAR(g.left, want.left, 2e-6f) << pan;
    ASSERT_NEAR(g.right, want.right, 2e-6f) << pan;
    ASSERT_GE(g.left, 0.0f);
    ASSERT_LE(g.right, 1.0f);
    // A step of 0.001 in pan moves no side by more than 0.0012 (no jump at
    // the centre, where equal power alone would drop both sides by 3 dB).
    if (i > -1000) {
      ASSERT_LT(std::fabs(g.left - last_l), 0.0012f) << pan;
      ASSERT_LT(std::fabs(g.right - last_r), 0.0012f) << pan;
    }
    last_l = g.left;
    last_r = g.right;
  }
}

}  // namespace
}  // namespace velmora

#include "engine/effects/processors/lowpass.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/dsp/effect_math.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(Lowpass, CutoffIsLimitedToFortyFivePercentOfTheRate) {
  LowpassEffect lp(30000.0f, 48000.0f, 1.0f);
  EXPECT_EQ(lp.a, std::exp(-kTwoPi * 21600.0f / 48000.0f));
  EXPECT_EQ(lp.b, 1.0f - lp.a);
  // y = b x + a z on the first frames of a step.
  float l = 1.0f, r = 0.0f;
  lp.process(l, r);
  EXPECT_EQ(l, lp.b);
  EXPECT_EQ(r, 0.0f);
}

}  // namespace
}  // namespace velmora

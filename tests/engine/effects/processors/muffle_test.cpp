/*
 * Checks that muffling equals a lowpass followed by the distortion's curve.
 */
#include "engine/effects/processors/muffle.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fx;

TEST(Muffle, IsTheLowpassIntoTheDrive) {
  MuffleEffect m(900.0f, 3.0f, 48000.0f, 1.0f);
  LowpassEffect lp(900.0f, 48000.0f, 1.0f);
  DistortionEffect d(3.0f, 1.0f);
  for (int i = 0; i < 50; ++i) {
    // Both filters keep state between frames, so they get equal input in step and must match
    // exactly.
    float l = 0.7f, r = -0.3f, el = 0.7f, er = -0.3f;
    m.process(l, r);
    lp.process(el, er);
    EXPECT_EQ(l, d.shape(el));
    EXPECT_EQ(r, d.shape(er));
  }
}

}  // namespace
}  // namespace velmora

/*
 * Checks that drive 3 at full mix maps full-scale samples of both signs onto themselves.
 */
#include "engine/effects/processors/distortion.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fx;

TEST(Distortion, DriveThreeKeepsFullScale) {
  DistortionEffect d(3.0f, 1.0f);
  float l = 1.0f, r = -1.0f;
  d.process(l, r);
  EXPECT_FLOAT_EQ(l, 1.0f);
  EXPECT_FLOAT_EQ(r, -1.0f);
}

}  // namespace
}  // namespace velmora

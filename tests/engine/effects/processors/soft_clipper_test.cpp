/*
 * Checks the clipper's curve at a threshold of 0.95: samples up to it come back unchanged, larger
 * ones are bent with their sign kept, and NaN stays NaN.
 */
#include "engine/effects/processors/soft_clipper.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fx;

TEST(SoftClipper, KneeAboveTheThreshold) {
  SoftClipper c(0.95f);
  float l = 2.0f, r = -2.0f;
  c.process(l, r);
  // An excess e over the threshold becomes e / (1 + e): for 2.0, e is 1.05 and the result 0.95 +
  // 1.05 / 2.05 = 1.4622.
  EXPECT_NEAR(l, 1.4622f, 1e-4f);
  EXPECT_NEAR(r, -1.4622f, 1e-4f);
  l = 0.9f, r = -0.9f;
  c.process(l, r);
  EXPECT_EQ(l, 0.9f);
  EXPECT_EQ(r, -0.9f);
}

TEST(SoftClipper, ByTable) {
  struct Case {
    float in, out;
  };
  for (const Case c : {Case{0.5f, 0.5f}, Case{0.95f, 0.95f}, Case{1.95f, 1.45f}, Case{-1.95f, -1.45f},
                       Case{-0.2f, -0.2f}, Case{100.95f, 0.95f + 100.0f / 101.0f}}) {
    float l = c.in, r = c.in;
    SoftClipper clip(0.95f);
    clip.process(l, r);
    EXPECT_NEAR(l, c.out, 1e-5) << c.in;
    EXPECT_NEAR(r, c.out, 1e-5) << c.in;
  }
  float n = std::numeric_limits<float>::quiet_NaN(), m = 0.0f;
  SoftClipper(0.95f).process(n, m);
  EXPECT_TRUE(std::isnan(n));
}

}  // namespace
}  // namespace velmora

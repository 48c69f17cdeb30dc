/*
 * Checks the compressor's settled gain under a constant input and its pass-through at threshold 0.
 */
#include "engine/effects/processors/compressor.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fx;

TEST(Compressor, SettlesAtTheRatioGain) {
  CompressorEffect c(0.5f, 4.0f, 0.010f, 0.120f, 1.0f, 1.0f);
  float l = 1.0f, r = 1.0f;
  for (int i = 0; i < 48000; ++i) {
    // process overwrites its arguments, so the input is set again for every frame.
    l = 1.0f, r = 1.0f;
    c.process(l, r);
  }
  // The input is twice the threshold of 0.5, so ratio 4 gives a gain of 2^(1/4 - 1), about 0.5946.
  EXPECT_NEAR(l, std::pow(2.0f, -0.75f), 1e-4f);
  EXPECT_NEAR(l, 0.5946f, 1e-4f);
  // Threshold 0 passes the input times makeup.
  CompressorEffect zero(0.0f, 4.0f, 0.010f, 0.120f, 2.0f, 1.0f);
  l = 0.8f, r = -0.4f;
  zero.process(l, r);
  EXPECT_EQ(l, 1.6f);
  EXPECT_EQ(r, -0.8f);
}

}  // namespace
}  // namespace velmora

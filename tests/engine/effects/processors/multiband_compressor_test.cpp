/*
 * Feeds random stereo blocks to the three-band compressor and checks both channels. A silent right
 * channel must stay exactly 0 while the left is compressed, and thresholds out of reach must let
 * the bands add up to the input again.
 */
#include "engine/effects/processors/multiband_compressor.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "../effect_test_support.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(Multiband, LeftOnlyInputLeavesTheRightSilent) {
  MultibandCompressor::Settings s;
  MultibandCompressor mb(s, 48000.0f);
  auto in = test::random_block(4800, 5);
  for (std::size_t i = 0; i < 4800; ++i) in[2 * i + 1] = 0.0f;
  mb.process_block(in.data(), 4800);
  bool compressed = false;
  for (std::size_t i = 0; i < 4800; ++i) {
    EXPECT_EQ(in[2 * i + 1], 0.0f);
    // The envelopes are those left after the whole block; one above its threshold shows the
    // compressor was not idle while the right side stayed silent.
    for (int b = 0; b < 3; ++b) compressed = compressed || mb.envelopes[b] > s.thresholds[b];
  }
  EXPECT_TRUE(compressed);
}

TEST(Multiband, ThresholdsAboveEveryEnvelopeReproduceTheInput) {
  MultibandCompressor::Settings s;
  s.thresholds[0] = s.thresholds[1] = s.thresholds[2] = 10.0f;
  MultibandCompressor mb(s, 48000.0f);
  auto in = test::random_block(2000, 9, 0.4f);
  auto out = in;
  mb.process_block(out.data(), 2000);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], in[i], 1e-6f);
}

}  // namespace
}  // namespace velmora

/*
 * Builds vocoders with settings at and beyond their limits and reads the clamped values back from
 * the band list, the filter coefficients and the carrier increment. It then runs one random block
 * through a dry and a wet instance to pin down both ends of the mix.
 */
#include "engine/effects/processors/vocoder.hpp"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "../effect_test_support.hpp"
#include "engine/dsp/effect_math.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(Vocoder, BandCountAndFrequencyClamps) {
  EXPECT_EQ(vocoder_new(2, 48000, 200, 4200, 8, 110, 8, 80, 1).bands.size(), 4u);
  EXPECT_EQ(vocoder_new(100, 48000, 200, 4200, 8, 110, 8, 80, 1).bands.size(), 32u);
  // Recomputes the a1 of a band filter, divided by 1 + alpha, so that a band's centre frequency
  // can be checked through its coefficient.
  auto a1_of = [](float fc, float rate, float q) {
    const float w = kTwoPi * fc / rate;
    const float alpha = std::sin(w) / (2.0f * q);
    return -2.0f * std::cos(w) / (1.0f + alpha);
  };
  // low 20 and high 30 use 50..60 Hz.
  auto v = vocoder_new(12, 48000, 20, 30, 8, 110, 8, 80, 1);
  EXPECT_FLOAT_EQ(v.bands.front().modulator.a1, a1_of(50.0f, 48000.0f, 8.0f));
  EXPECT_FLOAT_EQ(v.bands.back().modulator.a1, a1_of(60.0f, 48000.0f, 8.0f));
  // low above 0.45 x rate: every band sits there.
  auto top = vocoder_new(6, 8000, 5000, 6000, 8, 110, 8, 80, 1);
  for (const auto& b : top.bands) EXPECT_FLOAT_EQ(b.modulator.a1, a1_of(3600.0f, 8000.0f, 8.0f));
  // Below about 44.5 Hz the carrier bounds cross: 0.45 x rate wins.
  auto tiny = vocoder_new(4, 40, 200, 4200, 8, 110, 8, 80, 1);
  // The increment is in cycles per frame: 0.45 x 40 = 18 Hz, and 18 / 40 = 0.45.
  EXPECT_FLOAT_EQ(tiny.increment, 0.45f);
  float l = 0.5f, r = 0.5f;
  for (int i = 0; i < 100; ++i) tiny.process(l, r);
  EXPECT_TRUE(std::isfinite(l));
}

TEST(Vocoder, MixZeroPassesAndMixOneGivesBothChannelsOneValue) {
  auto dry = vocoder_new(12, 48000, 200, 4200, 8, 110, 8, 80, 0);
  auto wet = vocoder_new(12, 48000, 200, 4200, 8, 110, 8, 80, 1);
  auto in = test::random_block(512, 3);
  auto a = in, b = in;
  dry.process_block(a.data(), 512);
  wet.process_block(b.data(), 512);
  EXPECT_EQ(a, in);
  bool some = false;
  for (std::size_t i = 0; i < 512; ++i) {
    EXPECT_EQ(b[2 * i], b[2 * i + 1]);
    some = some || b[2 * i] != 0.0f;
  }
  // Equal channels would also hold for pure silence, so at least one sample must differ from 0.
  EXPECT_TRUE(some);
}

}  // namespace
}  // namespace velmora

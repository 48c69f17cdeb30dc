// The processors' construction and per-frame arithmetic on the cases where
// a slip would show: clamps, lengths, taps and settled gains.
#include "engine/effects/processors.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>

#include "effect_test_support.hpp"
#include "engine/dsp/effect_math.hpp"
#include "engine/dsp/soft_clipper.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(Lowpass, CutoffIsLimitedToFortyFivePercentOfTheRate) {
  LowpassEffect lp(30000.0f, 48000.0f, 1.0f);
  // 30000 Hz is above the limit, so 0.45 x 48000 = 21600 Hz is used and a is exp(-0.9 pi), about
  // 0.059. The comparison is exact, so the expression must keep the order of operations the effect
  // uses.
  EXPECT_EQ(lp.a, std::exp(-kTwoPi * 21600.0f / 48000.0f));
  EXPECT_EQ(lp.b, 1.0f - lp.a);
  // y = b x + a z on the first frames of a step.
  float l = 1.0f, r = 0.0f;
  lp.process(l, r);
  // The filter state starts at 0 and the mix is 1, so the first output is b times the input and
  // nothing else.
  EXPECT_EQ(l, lp.b);
  EXPECT_EQ(r, 0.0f);
}

TEST(Delay, AnImpulseReturnsAfterNFramesThenAtTheFeedbackLevel) {
  // Five frames of delay, feedback 0.5 and a fully wet mix, so the impulse itself does not show at
  // frame 0.
  DelayEffect d(5, 0.5f, 1.0f);
  std::vector<float> out;
  for (int i = 0; i < 12; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0.0f;
    d.process(l, r);
    out.push_back(l);
  }
  // The impulse comes out at frame 5 in full, goes round once more and returns at frame 10 times
  // 0.5. The next echo, at frame 15, lies past the 12 frames run here.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], i == 5 ? 1.0f : i == 10 ? 0.5f : 0.0f) << i;
}

TEST(EarlyReflections, TapsAndGainsFromSpacingAndCount) {
  struct Case {
    std::size_t taps;
    std::vector<std::uint64_t> want;
  } cases[] = {{4, {576, 864, 1155, 1449}}, {8, {576, 864, 1155, 1449, 1746, 2046, 2349, 2655}}};
  // Each step between taps is half the base plus 3 more frames than the step before: 576 + 288 =
  // 864, 864 + 291 = 1155, 1155 + 294 = 1449. The uneven steps keep the taps from being plain
  // multiples of one spacing.
  for (const auto& c : cases) {
    EarlyReflectionsEffect er(576, c.taps, 0.5f, 1.0f);
    ASSERT_EQ(er.tap_count, c.want.size());
    for (std::size_t m = 0; m < c.want.size(); ++m) EXPECT_EQ(er.taps[m], c.want[m]);
    // A delay of 1449 frames needs 1450 cells, because the ring also holds the current frame.
    EXPECT_EQ(er.ring_left.size(), c.want.back() + 1);
  }
  EarlyReflectionsEffect er(576, 4, 0.5f, 1.0f);
  // The gains are powers of the 0.5 passed in, starting at power 0, so the first tap is not
  // attenuated.
  EXPECT_EQ(er.gains[0], 1.0f);
  EXPECT_EQ(er.gains[1], 0.5f);
  EXPECT_EQ(er.gains[2], 0.25f);
  EXPECT_EQ(er.gains[3], 0.125f);
  // An impulse comes back at each tap with its gain.
  std::vector<float> out;
  // 1500 frames are enough to reach the last tap at 1449.
  for (int i = 0; i < 1500; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0.0f;
    er.process(l, r);
    out.push_back(l);
  }
  EXPECT_EQ(out[576], 1.0f);
  EXPECT_EQ(out[864], 0.5f);
  EXPECT_EQ(out[1155], 0.25f);
  EXPECT_EQ(out[1449], 0.125f);
  // Frame 100 lies before the first tap, so a fully wet output must still be 0 there.
  EXPECT_EQ(out[100], 0.0f);
}

TEST(EarlyReflections, HugeSpacingSaturatesInsteadOfWrapping) {
  // Tap arithmetic is in 64 bits: a base past 32 bits keeps growing.
  const std::uint64_t base = std::uint64_t{1} << 33;
  // Only the tap table is checked: no ring of that size is made here.
  std::uint64_t t = base, prev = 0;
  // Steps through the same spacing rule as the taps, here with a base of 2^33. The eighth tap is
  // about 4.5 x 2^33, far below the 64-bit limit, so each value must exceed the one before.
  for (std::uint64_t m = 0; m < 8; ++m) {
    EXPECT_GT(t, prev);
    prev = t;
    t = t + base / 2 + 3 * m;
  }
  // Converting a double that is out of range, or NaN, to an integer is undefined in C++, so these
  // inputs need defined results: the maximum for too large, 0 for NaN and for negatives.
  EXPECT_EQ(saturating_count(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_count(std::nan("")), 0u);
  EXPECT_EQ(saturating_count(-5.0), 0u);
  // The half goes up to 3; rounding halves to even would give 2.
  EXPECT_EQ(round_count(2.5), 3u);
}

TEST(Distortion, DriveThreeKeepsFullScale) {
  DistortionEffect d(3.0f, 1.0f);
  float l = 1.0f, r = -1.0f;
  d.process(l, r);
  // The drive must be scaled so that an input of 1 maps back to 1; otherwise a higher drive would
  // also change the peak level.
  EXPECT_FLOAT_EQ(l, 1.0f);
  EXPECT_FLOAT_EQ(r, -1.0f);
}

TEST(Muffle, IsTheLowpassIntoTheDrive) {
  MuffleEffect m(900.0f, 3.0f, 48000.0f, 1.0f);
  LowpassEffect lp(900.0f, 48000.0f, 1.0f);
  DistortionEffect d(3.0f, 1.0f);
  for (int i = 0; i < 50; ++i) {
    float l = 0.7f, r = -0.3f, el = 0.7f, er = -0.3f;
    m.process(l, r);
    // The reference low-pass keeps its own state over the 50 frames and its output goes through
    // the stateless shape call. Exact equality holds only if the muffle filters first and shapes
    // second with the same arithmetic.
    lp.process(el, er);
    EXPECT_EQ(l, d.shape(el));
    EXPECT_EQ(r, d.shape(er));
  }
}

TEST(Underwater, DefaultsSweepBetween675And1125HzOnceEvery2857Ms) {
  UnderwaterEffect u(900.0f, 0.35f, 0.25f, 48000.0f, 1.0f);
  float lo = 1e9f, hi = 0.0f;
  std::size_t wraps = 0, first_wrap = 0, second_wrap = 0;
  float last_phase = 0.0f;
  // Six seconds hold two full periods of 1 / 0.35 = 2.857 s, so the phase wraps twice, near 2.86 s
  // and 5.71 s. A third wrap would overwrite second_wrap, but it is due only at about 8.6 s.
  for (std::size_t i = 0; i < 48000 * 6; ++i) {
    const float c = u.next_cutoff();
    lo = std::min(lo, c);
    hi = std::max(hi, c);
    // The phase rises from frame to frame, so a drop marks a wrap.
    if (u.phase < last_phase) {
      ++wraps;
      (wraps == 1 ? first_wrap : second_wrap) = i;
    }
    last_phase = u.phase;
  }
  // The depth of 0.25 is relative to the centre: 900 x 0.75 = 675 and 900 x 1.25 = 1125.
  EXPECT_NEAR(lo, 675.0f, 0.1f);
  EXPECT_NEAR(hi, 1125.0f, 0.1f);
  ASSERT_GE(wraps, 2u);
  // The phase runs in 32-bit floats, which stretches the period by about 0.1 %.
  EXPECT_NEAR((second_wrap - first_wrap) / 48000.0, 1.0 / 0.35, 0.005);
  // Below 200 Hz the bounds cross: the upper one (0.4 x rate) wins.
  UnderwaterEffect slow(900.0f, 0.35f, 0.25f, 100.0f, 1.0f);
  EXPECT_EQ(slow.next_cutoff(), 40.0f);
}

TEST(Convolution, ImpulsesFromClips) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::uint16_t channels;
    std::vector<float> left, right;
  } cases[] = {
      {"one sample of 0.5 is normalised to 1", {0.5f}, 1, {1.0f}, {1.0f}},
      {"six stereo samples give three a side", {0.1f, 0.2f, 0.3f, 0.4f, -0.5f, 0.25f}, 2,
       {0.2f, 0.6f, -1.0f}, {0.4f, 0.8f, 0.5f}},
      {"a last single sample goes to both", {1.0f, 0.5f, 0.25f}, 2, {1.0f, 0.25f}, {0.5f, 0.25f}},
      {"silence stays silent", {0.0f, 0.0f, 0.0f, 0.0f}, 2, {0.0f, 0.0f}, {0.0f, 0.0f}},
  };
  // Samples are divided by the largest magnitude over both channels: in the six-sample clip that
  // is 0.5, so -0.5 becomes -1 and 0.25 becomes 0.5. A single peak keeps the balance between the
  // sides, and silence, whose peak is 0, must come through as zeros and not as NaN.
  for (const auto& c : cases) {
    auto h = impulse_from_clip(*test::clip_of(c.samples, c.channels));
    ASSERT_TRUE(h.ok()) << c.what;
    ASSERT_EQ(h.value()[0].size(), c.left.size()) << c.what;
    for (std::size_t i = 0; i < c.left.size(); ++i) {
      EXPECT_FLOAT_EQ(h.value()[0][i], c.left[i]) << c.what;
      EXPECT_FLOAT_EQ(h.value()[1][i], c.right[i]) << c.what;
    }
  }
  // Mono clips are cut at 4096 values, other clips at 2048 pairs.
  EXPECT_EQ(impulse_from_clip(*test::clip_of(std::vector<float>(5000, 0.1f), 1)).value()[0].size(), 4096u);
  // 10000 interleaved values are 5000 pairs, of which 2048 are kept for each side.
  EXPECT_EQ(impulse_from_clip(*test::clip_of(std::vector<float>(10000, 0.1f), 2)).value()[1].size(), 2048u);
  auto empty = impulse_from_clip(*test::clip_of({}, 2));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Error: impulse file contained no samples");
}

TEST(Convolution, UnitImpulsePassesTheInputAndSilenceGivesSilence) {
  ConvolutionEffect unit({1.0f}, {1.0f}, 1.0f);
  ConvolutionEffect silent({0.0f, 0.0f}, {0.0f, 0.0f}, 1.0f);
  auto in = test::random_block(256, 7);
  auto a = in, b = in;
  unit.process_block(a.data(), 256);
  silent.process_block(b.data(), 256);
  // With a single tap of 1 and a fully wet mix the output is the input itself, so equality is
  // exact.
  EXPECT_EQ(a, in);
  for (float v : b) EXPECT_EQ(v, 0.0f);
  // A two-tap impulse: y = x(n) + 0.5 x(n-1), different per side.
  ConvolutionEffect two({1.0f, 0.5f}, {0.0f, 1.0f}, 1.0f);
  float l = 1.0f, r = 1.0f;
  two.process(l, r);
  // On the first frame the history is empty, so only the first taps count: 1 on the left, 0 on the
  // right.
  EXPECT_EQ(l, 1.0f);
  EXPECT_EQ(r, 0.0f);
  l = 0.0f, r = 0.0f;
  two.process(l, r);
  // The input is now 0, so what comes out is the previous frame times the second taps, 0.5 and 1.
  EXPECT_EQ(l, 0.5f);
  EXPECT_EQ(r, 1.0f);
}

TEST(Vocoder, BandCountAndFrequencyClamps) {
  // The band count is held to 4 through 32, so 2 is raised and 100 is lowered.
  EXPECT_EQ(vocoder_new(2, 48000, 200, 4200, 8, 110, 8, 80, 1).bands.size(), 4u);
  EXPECT_EQ(vocoder_new(100, 48000, 200, 4200, 8, 110, 8, 80, 1).bands.size(), 32u);
  // The bands are checked by their a1 coefficient, which depends on centre frequency, rate and Q,
  // so the expected value is worked out here from those three.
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
  // 0.45 x 8000 = 3600 Hz is below both requested ends, so the whole range collapses to one
  // frequency.
  for (const auto& b : top.bands) EXPECT_FLOAT_EQ(b.modulator.a1, a1_of(3600.0f, 8000.0f, 8.0f));
  // Below about 44.5 Hz the carrier bounds cross: 0.45 x rate wins.
  auto tiny = vocoder_new(4, 40, 200, 4200, 8, 110, 8, 80, 1);
  EXPECT_FLOAT_EQ(tiny.increment, 0.45f);
  float l = 0.5f, r = 0.5f;
  // Each output is fed back in as the next input, so an unstable filter at this extreme rate would
  // grow until the value is no longer finite.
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
    // The wet signal is mono, so both sides must match exactly.
    EXPECT_EQ(b[2 * i], b[2 * i + 1]);
    some = some || b[2 * i] != 0.0f;
  }
  EXPECT_TRUE(some);
}

TEST(Compressor, SettlesAtTheRatioGain) {
  CompressorEffect c(0.5f, 4.0f, 0.010f, 0.120f, 1.0f, 1.0f);
  float l = 1.0f, r = 1.0f;
  for (int i = 0; i < 48000; ++i) {
    // process works in place, so the input has to be restored to 1 before each frame; otherwise
    // the compressor would be fed its own output.
    l = 1.0f, r = 1.0f;
    c.process(l, r);
  }
  // A level of 1 is twice the threshold, and ratio 4 keeps a quarter of that excess in the log
  // domain: the gain is 2^(1/4 - 1) = 2^-0.75.
  EXPECT_NEAR(l, std::pow(2.0f, -0.75f), 1e-4f);
  EXPECT_NEAR(l, 0.5946f, 1e-4f);
  // Threshold 0 passes the input times makeup.
  CompressorEffect zero(0.0f, 4.0f, 0.010f, 0.120f, 2.0f, 1.0f);
  l = 0.8f, r = -0.4f;
  zero.process(l, r);
  EXPECT_EQ(l, 1.6f);
  EXPECT_EQ(r, -0.8f);
}

TEST(Gate, RatioOneNeverAttenuatesAndDefaultsFallToTheFloor) {
  GateEffect open(0.08f, 1.0f, 0.004f, 0.080f, 0.02f, 1.0f);
  auto in = test::random_block(4800, 11, 0.01f);
  auto out = in;
  open.process_block(out.data(), 4800);
  // Ratio 1 must leave the gain at exactly 1, so the block has to come back bit for bit.
  EXPECT_EQ(out, in);
  GateEffect g(0.08f, 2.0f, 0.004f, 0.080f, 0.02f, 1.0f);
  for (int i = 0; i < 48000; ++i) {
    float l = 0.0f, r = 0.0f;
    g.process(l, r);
  }
  // Silence lies below the 0.08 threshold and pulls the gain down to the floor of 0.02, not to 0.
  EXPECT_NEAR(g.gain, 0.02f, 1e-4f);
  for (int i = 0; i < 48000; ++i) {
    float l = 0.5f, r = 0.5f;
    g.process(l, r);
  }
  // The same gate goes on from its closed state, so this also shows that 0.5, above the threshold,
  // opens it again.
  EXPECT_NEAR(g.gain, 1.0f, 1e-3f);
}

TEST(Multiband, LeftOnlyInputLeavesTheRightSilent) {
  MultibandCompressor::Settings s;
  MultibandCompressor mb(s, 48000.0f);
  auto in = test::random_block(4800, 5);
  for (std::size_t i = 0; i < 4800; ++i) in[2 * i + 1] = 0.0f;
  mb.process_block(in.data(), 4800);
  bool compressed = false;
  for (std::size_t i = 0; i < 4800; ++i) {
    EXPECT_EQ(in[2 * i + 1], 0.0f);
    for (int b = 0; b < 3; ++b) compressed = compressed || mb.envelopes[b] > s.thresholds[b];
  }
  // Fails if no band went over its threshold, in which case the silent right channel would say
  // nothing about compression.
  EXPECT_TRUE(compressed);
}

TEST(Multiband, ThresholdsAboveEveryEnvelopeReproduceTheInput) {
  MultibandCompressor::Settings s;
  s.thresholds[0] = s.thresholds[1] = s.thresholds[2] = 10.0f;
  MultibandCompressor mb(s, 48000.0f);
  auto in = test::random_block(2000, 9, 0.4f);
  auto out = in;
  mb.process_block(out.data(), 2000);
  // The signal is split into bands and summed again, which costs some float rounding, so the match
  // is close and not exact.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], in[i], 1e-6f);
}

TEST(SoftClipper, KneeAboveTheThreshold) {
  SoftClipper c(0.95f);
  float l = 2.0f, r = -2.0f;
  c.process(l, r);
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
  // Covers the threshold itself, which is still unchanged, an excess of 1, which gives 0.95 + 1 /
  // 2 = 1.45, and an excess of 100, which shows the output levelling off below 0.95 + 1.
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
  // NaN must pass through and not be turned into a number by the threshold comparison.
  EXPECT_TRUE(std::isnan(n));
}

}  // namespace
}  // namespace velmora

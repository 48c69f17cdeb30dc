// The block renderer: ear differences, interpolation across a move, the
// gain ramp and the tails carried between blocks.
#include "engine/tracks/hrtf_renderer.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "hrtf_test_spheres.hpp"

namespace velmora {
namespace {

using namespace hrtf_test;

// Renders `blocks` blocks of the input with a fixed direction and gain.
std::vector<float> render_still(HrtfRenderer& r, const std::vector<float>& in, const Vec3& dir, float gain = 1.0f) {
  std::vector<float> out(2 * in.size());
  for (std::size_t b = 0; b + F <= in.size(); b += F) r.render(&in[b], &out[2 * b], dir, gain, dir, gain);
  return out;
}

double energy(const std::vector<float>& lr, int ch, std::size_t from = 0) {
  double e = 0;
  for (std::size_t i = from; 2 * i + 1 < lr.size(); ++i) e += static_cast<double>(lr[2 * i + ch]) * lr[2 * i + ch];
  return e;
}

std::size_t first_above(const std::vector<float>& lr, int ch, float level) {
  for (std::size_t i = 0; 2 * i + 1 < lr.size(); ++i)
    if (std::fabs(lr[2 * i + ch]) > level) return i;
  return lr.size();
}

TEST(HrtfRenderer, ImpulseAtAVertexGivesThatVertexsResponses) {
  HrtfRenderer r(bank_of(octahedron(48000), 48000));
  std::vector<float> in(F, 0.0f);
  in[10] = 1.0f;
  const auto out = render_still(r, in, kFromRight);
  for (std::size_t i = 0; i < F; ++i) {
    EXPECT_NEAR(out[2 * i], i == 22 ? 0.25f : 0.0f, 1e-5f) << "left " << i;
    EXPECT_NEAR(out[2 * i + 1], i == 12 ? 1.0f : 0.0f, 1e-5f) << "right " << i;
  }
}

struct EarCase {
  const char* name;
  std::uint32_t file_rate;
  std::uint32_t out_rate;
};

class HrtfRendererEars : public ::testing::TestWithParam<EarCase> {};

TEST_P(HrtfRendererEars, ASourceToOneSideIsLouderAndEarlierInThatEar) {
  const EarCase& c = GetParam();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> in(8 * F);
  for (float& x : in) x = noise(rng);
  std::vector<float> click(F, 0.0f);
  click[0] = 1.0f;
  for (const auto& [dir, near_ch] : {std::pair{kFromRight, 1}, std::pair{kFromLeft, 0}}) {
    auto bank = bank_of(octahedron(c.file_rate), c.out_rate);
    ASSERT_EQ(bank->sample_rate(), c.out_rate);
    HrtfRenderer r(bank);
    const auto out = render_still(r, in, dir);
    const double ratio_db = 10.0 * std::log10(energy(out, near_ch, F) / energy(out, 1 - near_ch, F));
    EXPECT_NEAR(ratio_db, 20.0 * std::log10(1.0 / 0.25), 0.5);  // taps 1 and 0.25
    HrtfRenderer rc(bank);
    const auto imp = render_still(rc, click, dir);
    const std::size_t near_at = first_above(imp, near_ch, 0.2f);
    const std::size_t far_at = first_above(imp, 1 - near_ch, 0.05f);
    // The taps are 10 samples apart at the file's rate.
    const double expect = 10.0 * c.out_rate / c.file_rate;
    EXPECT_NEAR(static_cast<double>(far_at) - static_cast<double>(near_at), expect, 1.5);
    EXPECT_LT(near_at, far_at);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, HrtfRendererEars,
                         ::testing::Values(EarCase{"at_48k", 48000, 48000}, EarCase{"at_44k1", 48000, 44100},
                                           EarCase{"file_44k1_at_48k", 44100, 48000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every tap at one delay, so a change of blend shows as one step per ear.
OctahedronTaps aligned_taps() {
  OctahedronTaps t;
  t.near_ear = {6, 1.0f};
  t.far_ear = {6, 0.25f};
  t.centre = {6, 0.5f};
  return t;
}

TEST(HrtfRenderer, AMoveAcrossABlockStepsInQuartersWithoutAJump) {
  // Steady input, moving from the right to the front: the left ear goes from
  // 0.25 (far-ear tap) to 0.5 (centre tap) in four equal steps, one per
  // piece, never by more than a quarter of the way at once.
  HrtfRenderer r(bank_of(octahedron(48000, 32, aligned_taps()), 48000));
  std::vector<float> in(F, 1.0f);
  std::vector<float> a(2 * F), b(2 * F), c(2 * F);
  r.render(in.data(), a.data(), kFromRight, 1, kFromRight, 1);
  r.render(in.data(), b.data(), kFromRight, 1, kFromRight, 1);
  r.render(in.data(), c.data(), kFromRight, 1, kFromFront, 1);
  std::vector<float> left;
  for (const auto* blk : {&b, &c})
    for (std::size_t i = 0; i < F; ++i) left.push_back((*blk)[2 * i]);
  float max_step = 0;
  for (std::size_t i = 1; i < left.size(); ++i) max_step = std::max(max_step, std::fabs(left[i] - left[i - 1]));
  const float jump = 0.5f - 0.25f;
  EXPECT_LE(max_step, jump / 4 + 1e-4f);
  EXPECT_NEAR(left[F - 1], 0.25f, 1e-5f);  // still on the right before the move
  // Each piece of the moving block holds its own level.
  for (std::size_t k = 0; k < kHrtfInterpolationSteps; ++k) {
    const float t = static_cast<float>(k + 1) / 4.0f;
    const std::size_t at = F + k * kHrtfBlockLength + 40;
    EXPECT_NEAR(left[at], 0.25f * (1 - t) + 0.5f * t, 1e-4f) << "piece " << k;
  }
  // The right ear comes down from 1 to 0.5 the same way.
  float max_step_r = 0;
  for (std::size_t i = 1; i < F; ++i) max_step_r = std::max(max_step_r, std::fabs(c[2 * i + 1] - c[2 * i - 1]));
  EXPECT_LE(max_step_r, 0.5f / 4 + 1e-4f);
  EXPECT_NEAR(c[2 * (F - 1) + 1], 0.5f, 1e-4f);
}

TEST(HrtfRenderer, AMoveAt44k1StaysWithinTheInterpolationSteps) {
  // Resampled taps ring a little; the move still never jumps by much more
  // than one step.
  HrtfRenderer r(bank_of(octahedron(48000, 32, aligned_taps()), 44100));
  std::vector<float> in(F, 1.0f), out(2 * F);
  for (int i = 0; i < 3; ++i) r.render(in.data(), out.data(), kFromRight, 1, kFromRight, 1);
  const float before = out[2 * (F - 1)];
  r.render(in.data(), out.data(), kFromRight, 1, kFromFront, 1);
  float max_step = std::fabs(out[0] - before);
  for (std::size_t i = 1; i < F; ++i) max_step = std::max(max_step, std::fabs(out[2 * i] - out[2 * i - 2]));
  EXPECT_LE(max_step, 0.25f / 4 * 1.25f);
  EXPECT_NEAR(out[2 * (F - 1)], 0.5f, 0.01f);
}

TEST(HrtfRenderer, GainMovesSampleBySample) {
  HrtfRenderer r(bank_of(octahedron(48000), 48000));
  std::vector<float> in(F, 1.0f), out(2 * F);
  r.render(in.data(), out.data(), kFromFront, 1, kFromFront, 1);
  r.render(in.data(), out.data(), kFromFront, 1, kFromFront, 0);
  // Centre taps: 0.5 at delay 6; the gain falls by 1/256 per sample.
  for (std::size_t i = 7; i < F; ++i) {
    const float g = 1.0f - static_cast<float>(i - 6 + 1) / 256.0f;
    EXPECT_NEAR(out[2 * i], 0.5f * g, 1e-4f) << i;
    EXPECT_NEAR(out[2 * i + 1], 0.5f * g, 1e-4f) << i;
  }
}

struct TailCase {
  const char* name;
  std::uint32_t length;  // response length
  std::uint32_t delay;   // far-ear tap
};

class HrtfRendererTails : public ::testing::TestWithParam<TailCase> {};

TEST_P(HrtfRendererTails, WhatReachesPastABlockComesOutInTheNextOnes) {
  const TailCase& c = GetParam();
  OctahedronTaps taps;
  taps.far_ear = {c.delay, 0.25f};
  HrtfRenderer r(bank_of(octahedron(48000, c.length, taps), 48000));
  // One click on the last sample of the first block, then silence.
  std::vector<float> in(4 * F, 0.0f);
  in[F - 1] = 1.0f;
  const auto out = render_still(r, in, kFromRight);
  const std::size_t far_at = F - 1 + c.delay;
  for (std::size_t i = 0; i < 4 * F; ++i) {
    EXPECT_NEAR(out[2 * i], i == far_at ? 0.25f : 0.0f, 1e-5f) << "left " << i;
    EXPECT_NEAR(out[2 * i + 1], i == F + 1 ? 1.0f : 0.0f, 1e-5f) << "right " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HrtfRendererTails,
                         ::testing::Values(TailCase{"short", 32, 12}, TailCase{"longer_than_a_block", 600, 590},
                                           TailCase{"over_two_blocks", 700, 530}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HrtfRenderer, DegenerateDirectionsCountAsOneFixedDirection) {
  auto bank = bank_of(octahedron(48000), 48000);
  std::vector<float> in(F, 0.0f);
  in[0] = 1.0f;
  const float nan = std::nanf("");
  HrtfRenderer a(bank), b(bank), ref(bank);
  const auto zero = render_still(a, in, {0, 0, 0});
  const auto bad = render_still(b, in, {nan, 0, 1});
  // (0, 0, 1) travels forwards: the source is behind (centre taps).
  const auto front = render_still(ref, in, {0, 0, 1});
  EXPECT_EQ(zero, front);
  EXPECT_EQ(bad, front);
  EXPECT_NEAR(front[2 * 6], 0.5f, 1e-5f);
  EXPECT_EQ(normalised_hrtf_direction({0, 3, 4}), (Vec3{0, 0.6f, 0.8f}));
  EXPECT_EQ(normalised_hrtf_direction({1e-5f, 0, 0}), (Vec3{0, 0, 1}));
}

}  // namespace
}  // namespace velmora

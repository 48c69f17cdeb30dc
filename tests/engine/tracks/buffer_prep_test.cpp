#include "engine/tracks/buffer_prep.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(FramesFromFloat, SaturatesAndRoundsHalfAway) {
  struct Case {
    float v;
    std::uint64_t n;
  };
  const Case cases[] = {{-1.0f, 0},
                        {NAN, 0},
                        {0.49f, 0},
                        {0.5f, 1},
                        {2.5f, 3},
                        {240.0f, 240},
                        {3e19f, std::numeric_limits<std::uint64_t>::max()},
                        {INFINITY, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(frames_from_float(c.v), c.n) << c.v;
}

TEST(EdgeFades, FadeLengthsAndShape) {
  // 48000 Hz: 240 frames at each end.
  std::vector<float> b(2 * 1000, 1.0f);
  apply_edge_fades(b, 2, 48000);
  const float first = 0.5f - 0.5f * std::cos(0.5f * 3.1415927f / 240.0f);
  EXPECT_FLOAT_EQ(b[0], first);
  EXPECT_GT(b[0], 0.0f);
  EXPECT_FLOAT_EQ(b[1], first);
  EXPECT_FLOAT_EQ(b[1998], first);  // mirrored
  EXPECT_FLOAT_EQ(b[1999], first);
  EXPECT_LT(b[2 * 239], 1.0f);
  EXPECT_EQ(b[2 * 240], 1.0f);
  EXPECT_EQ(b[2 * 759], 1.0f);
  EXPECT_LT(b[2 * 760], 1.0f);
}

TEST(EdgeFades, ShortClips) {
  struct Case {
    std::size_t frames;
    std::vector<float> expect;  // mono
  };
  const float g1 = 0.5f - 0.5f * std::cos(0.5f * 3.1415927f / 1.0f);  // n = 1
  const Case cases[] = {
      {1, {1.0f}},          // nothing
      {3, {g1, 1.0f, g1}},  // one frame at each end, middle untouched
      {2, {g1, g1}},        // every frame once
  };
  for (const auto& c : cases) {
    std::vector<float> b(c.frames, 1.0f);
    apply_edge_fades(b, 1, 48000);
    ASSERT_EQ(b.size(), c.expect.size());
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_FLOAT_EQ(b[i], c.expect[i]) << c.frames << " " << i;
  }
  std::vector<float> empty;
  apply_edge_fades(empty, 2, 48000);
  EXPECT_TRUE(empty.empty());
  std::vector<float> zero_ch(4, 1.0f);
  apply_edge_fades(zero_ch, 0, 48000);
  EXPECT_EQ(zero_ch, std::vector<float>(4, 1.0f));
}

TEST(EdgeFades, LowRateUsesAtLeastOneFrame) {
  std::vector<float> b(10, 1.0f);
  apply_edge_fades(b, 1, 50);  // 0.25 frames rounds to 0 -> 1
  EXPECT_LT(b[0], 1.0f);
  EXPECT_EQ(b[1], 1.0f);
  EXPECT_LT(b[9], 1.0f);
}

TEST(ReverseFrames, Cases) {
  struct Case {
    std::vector<float> in;
    std::uint16_t ch;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {3, 4, 1, 2}},
      {{1, 2, 3}, 1, {3, 2, 1}},
      {{1, 2, 3, 4, 5, 6, 7}, 3, {4, 5, 6, 1, 2, 3}},
      {{1}, 2, {}},
      {{1, 2}, 0, {1, 2}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    auto b = c.in;
    reverse_frames(b, c.ch);
    EXPECT_EQ(b, c.out);
  }
}

TEST(CrossfadeLoopBoundary, Cases) {
  auto ramp = [](std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
  };
  // Loop start 0: unchanged.
  auto a = ramp(3000);
  crossfade_loop_boundary(a, 1, 48000, 0, 10.0f, 2000);
  EXPECT_EQ(a, ramp(3000));
  // 10 ms at 48000, S = 1000, E = 1200: n capped at 200 and S + n >= E.
  auto b = ramp(3000);
  crossfade_loop_boundary(b, 1, 48000, 1000, 10.0f, 1200);
  EXPECT_EQ(b, ramp(3000));
  // S >= E: unchanged.
  auto c = ramp(3000);
  crossfade_loop_boundary(c, 1, 48000, 2000, 10.0f, 1500);
  EXPECT_EQ(c, ramp(3000));
  // A blend: 1 ms at 8000 Hz = 8 frames; S = 100, E = 200: frames 192..199
  // move toward frames 92..99 with weight i / 8.
  auto d = ramp(300);
  crossfade_loop_boundary(d, 1, 8000, 100, 1.0f, 200);
  for (std::size_t i = 0; i < 8; ++i) {
    const float t = static_cast<float>(i) / 8.0f;
    EXPECT_FLOAT_EQ(d[192 + i], (192.0f + i) * (1.0f - t) + (92.0f + i) * t) << i;
  }
  EXPECT_EQ(d[191], 191.0f);
  EXPECT_EQ(d[200], 200.0f);
  // A loop start smaller than n reads its source from frame 0.
  auto e = ramp(300);
  crossfade_loop_boundary(e, 1, 8000, 4, 1.0f, 200);
  EXPECT_FLOAT_EQ(e[193], 193.0f * (1.0f - 1.0f / 8.0f) + 1.0f * (1.0f / 8.0f));
  // Stereo: both channels of a frame blend.
  auto f = ramp(600);
  crossfade_loop_boundary(f, 2, 8000, 100, 1.0f, 200);
  EXPECT_FLOAT_EQ(f[2 * 199 + 1], (2 * 199 + 1.0f) * (1.0f / 8.0f) + (2 * 99 + 1.0f) * (7.0f / 8.0f));
  // Defaults: S = 0 (nothing happens).
  auto g = ramp(300);
  crossfade_loop_boundary(g, 1, 8000, std::nullopt, 1.0f, std::nullopt);
  EXPECT_EQ(g, ramp(300));
  // A loop end far past the buffer touches nothing out of range.
  auto h = ramp(300);
  crossfade_loop_boundary(h, 2, 8000, 100, 1.0f, std::numeric_limits<std::uint64_t>::max() / 2 + 5);
  EXPECT_EQ(h, ramp(300));
}

}  // namespace
}  // namespace velmora

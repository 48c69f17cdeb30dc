#include "engine/effects/processors/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reverb_reference.hpp"

namespace velmora {
namespace {

using fx::reverb_new;

TEST(Reverb, CombLengthsScaleWithTheRateDownToHalf) {
  struct Case {
    std::uint32_t rate;
    std::size_t first_left, first_right;
  } cases[] = {{44100, 1557, 1580}, {48000, 1695, 1720}, {22050, 779, 790}, {8000, 779, 790}};
  for (const auto& c : cases) {
    auto r = reverb_new(c.rate, 0.7f, 0.3f, 1.0f, 20.0f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()->left_combs[0].buffer.size(), c.first_left) << c.rate;
    EXPECT_EQ(r.value()->right_combs[0].buffer.size(), c.first_right) << c.rate;
  }
  auto r = reverb_new(44100, 0.7f, 0.3f, 1.0f, 20.0f).value();
  const std::size_t left[] = {1557, 1617, 1491, 1422, 1277, 1356, 1188, 1116};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r->left_combs[i].buffer.size(), left[i]);
  const std::size_t ap[] = {556, 441, 341, 225};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r->right_allpasses[i].buffer.size(), ap[i] + 23);
  EXPECT_EQ(r->predelay.size(), 882u);
}

TEST(Reverb, RoomDampAndPredelayClamps) {
  auto big = reverb_new(48000, 1.5f, 2.0f, 1.0f, 0.0f).value();
  EXPECT_EQ(big->left_combs[3].feedback, 1.0f);
  EXPECT_EQ(big->left_combs[3].damping, 0.5f);
  EXPECT_EQ(big->predelay.size(), 1u);
  auto small = reverb_new(48000, -1.0f, -1.0f, 1.0f, -5.0f).value();
  EXPECT_FLOAT_EQ(small->right_combs[0].feedback, 0.1f);
  EXPECT_EQ(small->right_combs[0].damping, 0.0f);
  EXPECT_EQ(small->predelay.size(), 1u);
  auto over = reverb_new(48000, 0.5f, 0.5f, 1.0f, 1500.0f);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Error: effect parameter 'reverb_predelay' too large (limit 1000 ms)");
  auto zero = reverb_new(0, 0.5f, 0.5f, 1.0f, 0.0f);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Error: cannot build effect 'reverb' at sample rate 0");
}

TEST(Reverb, PredelayZeroStillDelaysOneFrame) {
  auto r = reverb_new(48000, 0.7f, 0.3f, 1.0f, 0.0f).value();
  // The first frame's banks read the empty ring; the combs' first outputs
  // are their empty buffers, so the wet output starts at 0.
  float l = 1.0f, rr = 1.0f;
  r->process(l, rr);
  EXPECT_EQ(l, 0.0f);
  EXPECT_EQ(rr, 0.0f);
  // One frame later the mono mix sits in every comb's first cell.
  l = 0.0f, rr = 0.0f;
  r->process(l, rr);
  for (const auto& c : r->left_combs) EXPECT_EQ(c.buffer[1], 1.0f);
}

// Blocks longer than the shortest lines (at 8000 Hz an all-pass holds 113
// frames) give what frame-by-frame processing gives, bit for bit.
TEST(Reverb, BlocksEqualFramesWhenLinesAreShorterThanABlock) {
  auto a = reverb_new(8000, 0.8f, 0.4f, 0.6f, 3.0f).value();
  auto b = reverb_new(8000, 0.8f, 0.4f, 0.6f, 3.0f).value();
  std::vector<float> x(2 * 3000);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::sin(static_cast<float>(i) * 0.37f) * (i % 7 == 0 ? 1.0f : 0.3f);
  auto y = x;
  for (std::size_t done = 0, step = 700; done < 3000; done += step)
    a->process_block(x.data() + 2 * done, std::min<std::size_t>(step, 3000 - done));
  for (std::size_t i = 0; i < 3000; ++i) b->process(y[2 * i], y[2 * i + 1]);
  EXPECT_EQ(x, y);
}

TEST(Reverb, MixZeroIsDry) {
  auto r = reverb_new(48000, 0.7f, 0.3f, 0.0f, 20.0f).value();
  for (int i = 0; i < 1000; ++i) {
    float l = std::sin(i * 0.1f), rr = std::cos(i * 0.1f);
    const float el = l, er = rr;
    r->process(l, rr);
    EXPECT_EQ(l, el);
    EXPECT_EQ(rr, er);
  }
}

// The lane processor against the one it replaced, on noise: rates whose
// lines are shorter and longer than a block, predelays of one frame to a
// second, blocks of every size from 1 frame to longer than the chunk, and a
// copy (fresh_instance) that must own its own lines.
TEST(Reverb, LanesGiveTheReferenceOutputOnNoise) {
  struct Case {
    std::uint32_t rate;
    float room, damp, mix, predelay_ms;
  } cases[] = {{8000, 0.8f, 0.4f, 0.6f, 3.0f},
               {44100, 0.5f, 0.5f, 1.0f, 0.0f},
               {48000, 0.95f, 0.1f, 0.4f, 20.0f},
               {96000, 1.0f, 0.0f, 1.0f, 1000.0f}};
  for (const auto& c : cases) {
    auto made = reverb_new(c.rate, c.room, c.damp, c.mix, c.predelay_ms).value();
    auto lanes = made->fresh_instance();
    made.reset();  // the copy's lines must not be the original's
    reference::ReferenceReverb ref(*lanes->as<fx::ReverbEffect>());
    std::mt19937 rng(c.rate);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    float worst = 0.0f;
    for (std::size_t done = 0; done < 3 * c.rate;) {
      const std::size_t n = 1 + rng() % 700;
      std::vector<float> a(2 * n);
      for (auto& x : a) x = noise(rng);
      auto b = a;
      lanes->process_block(a.data(), n);
      ref.process_block(b.data(), n);
      for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
      done += n;
    }
    EXPECT_LE(worst, 1e-6f) << c.rate;
  }
}

}  // namespace
}  // namespace velmora

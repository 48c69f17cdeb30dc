/*
 * Checks how a clip becomes a pair of impulses, one per side, and how the convolution then applies
 * them. The first test covers splitting, normalising, cutting and the empty clip; the second runs
 * short impulses whose output can be worked out by hand.
 */
#include "engine/effects/processors/convolution.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "../effect_test_support.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(Convolution, ImpulsesFromClips) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::uint16_t channels;
    std::vector<float> left, right;
  } cases[] = {
      {"one sample of 0.5 is normalised to 1", {0.5f}, 1, {1.0f}, {1.0f}},
      {"six stereo samples give three a side",
       {0.1f, 0.2f, 0.3f, 0.4f, -0.5f, 0.25f},
       2,
       {0.2f, 0.6f, -1.0f},
       {0.4f, 0.8f, 0.5f}},
      {"a last single sample goes to both", {1.0f, 0.5f, 0.25f}, 2, {1.0f, 0.25f}, {0.5f, 0.25f}},
      {"silence stays silent", {0.0f, 0.0f, 0.0f, 0.0f}, 2, {0.0f, 0.0f}, {0.0f, 0.0f}},
  };
  // Samples are divided by the largest magnitude over both sides: in the six-sample case that is
  // 0.5, so 0.1 becomes 0.2 and -0.5 becomes -1. Silence has a peak of 0 and must come out
  // unchanged.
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
  // 10000 values are 5000 pairs, of which 2048 are kept.
  EXPECT_EQ(impulse_from_clip(*test::clip_of(std::vector<float>(10000, 0.1f), 2)).value()[1].size(), 2048u);
  auto empty = impulse_from_clip(*test::clip_of({}, 2));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Error: impulse file contained no samples");
}

TEST(Convolution, UnitImpulsePassesTheInputAndSilenceGivesSilence) {
  ConvolutionEffect unit({1.0f}, {1.0f}, 1.0f);
  ConvolutionEffect silent({0.0f, 0.0f}, {0.0f, 0.0f}, 1.0f);
  auto in = test::random_block(256, 7);
  // Blocks are processed in place, so each effect gets its own copy and the input stays for
  // comparison.
  auto a = in, b = in;
  unit.process_block(a.data(), 256);
  silent.process_block(b.data(), 256);
  EXPECT_EQ(a, in);
  for (float v : b) EXPECT_EQ(v, 0.0f);
  // A two-tap impulse: y = x(n) + 0.5 x(n-1), different per side.
  ConvolutionEffect two({1.0f, 0.5f}, {0.0f, 1.0f}, 1.0f);
  float l = 1.0f, r = 1.0f;
  two.process(l, r);
  EXPECT_EQ(l, 1.0f);
  EXPECT_EQ(r, 0.0f);
  // With silent input only the last frame's 1.0 is left, times the second tap: 0.5 on the left and
  // 1.0 on the right.
  l = 0.0f, r = 0.0f;
  two.process(l, r);
  EXPECT_EQ(l, 0.5f);
  EXPECT_EQ(r, 1.0f);
}

}  // namespace
}  // namespace velmora

#include "engine/dsp/bus_effect.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/effects/processors/reverb.hpp"

namespace velmora {
namespace {

// A one-frame feedback line: y = state; state = x + 0.9 y.
class Echo final : public FrameEffect<Echo> {
 public:
  void frame(float& l, float& r) {
    const float y = state;
    state = l + 0.9f * y;
    l = y;
    r = y;
  }
  void reset() override {
    state = 0.0f;
    ++resets;
  }
  float state = 0.0f;
  int resets = 0;
};

TEST(EffectChain, ANonFiniteSampleBecomesZeroAndResetsTheChain) {
  EffectChain chain;
  chain.push_back(std::make_unique<Echo>());
  chain.push_back(std::make_unique<Echo>());
  float block[8] = {1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  run_effect_chain(chain, block, 4);
  // The NaN entered the first line at frame 1 and leaves the chain at
  // frame 3: it becomes 0 and both lines start over.
  EXPECT_EQ(block[6], 0.0f);
  EXPECT_EQ(block[7], 0.0f);
  for (auto& e : chain) {
    EXPECT_EQ(e->as<Echo>()->resets, 1);
    EXPECT_EQ(e->as<Echo>()->state, 0.0f);
  }
  // Later blocks are clean.
  float next[4] = {0.5f, 0.5f, 0.0f, 0.0f};
  run_effect_chain(chain, next, 2);
  for (float v : next) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(chain[0]->as<Echo>()->resets, 1);
}

TEST(EffectChain, ResetSilencesAReverbInPlace) {
  auto r = fx::reverb_new(48000, 0.9f, 0.2f, 1.0f, 5.0f).value();
  float block[512];
  for (float& v : block) v = 0.5f;
  r->process_block(block, 256);
  r->reset();
  for (float& v : block) v = 0.0f;
  r->process_block(block, 256);
  for (float v : block) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace velmora

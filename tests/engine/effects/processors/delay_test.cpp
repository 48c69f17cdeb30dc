/*
 * Sends one impulse through a delay of 5 frames and follows its echoes.
 */
#include "engine/effects/processors/delay.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fx;

TEST(Delay, AnImpulseReturnsAfterNFramesThenAtTheFeedbackLevel) {
  DelayEffect d(5, 0.5f, 1.0f);
  std::vector<float> out;
  for (int i = 0; i < 12; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = 0.0f;
    d.process(l, r);
    out.push_back(l);
  }
  // The echo returns whole at frame 5 and halved by the feedback at frame 10; frame 0 is silent
  // because mix 1 leaves out the dry input.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], i == 5 ? 1.0f : i == 10 ? 0.5f : 0.0f) << i;
}

}  // namespace
}  // namespace velmora

/*
 * Checks that ratio 1 leaves even quiet noise untouched, and that the gate closes to its floor and
 * opens again.
 */
#include "engine/effects/processors/gate.hpp"

#include <gtest/gtest.h>

#include "../effect_test_support.hpp"

namespace velmora {
namespace {

using namespace fx;

TEST(Gate, RatioOneNeverAttenuatesAndDefaultsFallToTheFloor) {
  GateEffect open(0.08f, 1.0f, 0.004f, 0.080f, 0.02f, 1.0f);
  // The noise stays within 0.01, below the threshold of 0.08, where a higher ratio would attenuate
  // it.
  auto in = test::random_block(4800, 11, 0.01f);
  auto out = in;
  open.process_block(out.data(), 4800);
  EXPECT_EQ(out, in);
  GateEffect g(0.08f, 2.0f, 0.004f, 0.080f, 0.02f, 1.0f);
  for (int i = 0; i < 48000; ++i) {
    float l = 0.0f, r = 0.0f;
    g.process(l, r);
  }
  EXPECT_NEAR(g.gain, 0.02f, 1e-4f);
  // The same gate goes on from its closed state, and 0.5 is above the threshold.
  for (int i = 0; i < 48000; ++i) {
    float l = 0.5f, r = 0.5f;
    g.process(l, r);
  }
  EXPECT_NEAR(g.gain, 1.0f, 1e-3f);
}

}  // namespace
}  // namespace velmora

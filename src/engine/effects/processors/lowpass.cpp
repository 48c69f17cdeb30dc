/*
 * Derives the one-pole coefficients from the cut-off; as b is 1 - a, a constant input settles at
 * its own level.
 */
#include "engine/effects/processors/lowpass.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

LowpassEffect::LowpassEffect(float cutoff, float rate, float mix_) : mix(mix_) {
  const float fc = std::min(cutoff, 0.45f * rate);
  a = std::exp(-kTwoPi * fc / rate);
  b = 1.0f - a;
}

}  // namespace velmora::fx

/*
 * Stateless maths for the dynamics processors, which keep the envelope themselves.
 */
#include "engine/effects/processors/dynamics.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {

float follower_coefficient(float seconds) { return std::exp(-(1.0f / 48000.0f) / seconds); }

float compression_gain(float e, float t, float ratio) {
  // Written as negations so that a NaN level or threshold also gives gain 1.
  if (!(e > t && e > 0.0f) || !(t > 0.0f)) return 1.0f;
  // For e 0.4, t 0.1 and ratio 2 this is 2 x 0.25 = 0.5.
  return std::min(std::pow(e / t, 1.0f / ratio) * (t / e), 1.0f);
}

}  // namespace velmora::fx

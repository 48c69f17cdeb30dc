/*
 * Runs a stereo one-pole low-pass, recomputing its coefficients on every frame from a sine-swept
 * cut-off, and blends the result with the dry input.
 */
#include "engine/effects/processors/underwater.hpp"

#include <cmath>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

UnderwaterEffect::UnderwaterEffect(float cutoff_, float speed_, float depth_, float rate_, float mix_)
    : rate(rate_), cutoff(cutoff_), depth(depth_), speed(speed_), mix(mix_) {}

float UnderwaterEffect::next_cutoff() {
  const float p = phase + speed / rate;
  // Subtracting the floor keeps the phase in 0..1 for negative speeds too: -0.2 becomes 0.8.
  phase = p - std::floor(p);
  const float c = (std::sin(kTwoPi * phase) * depth + 1.0f) * cutoff;
  return clamp_ordered(c, 80.0f, 0.4f * rate);
}

void UnderwaterEffect::frame(float& l, float& r) {
  const float c = next_cutoff();
  a = std::exp(-kTwoPi * c / rate);
  b = 1.0f - a;
  z_left = a * z_left + b * l;
  z_right = a * z_right + b * r;
  l = z_left * mix + l * (1.0f - mix);
  r = z_right * mix + r * (1.0f - mix);
}

}  // namespace velmora::fx

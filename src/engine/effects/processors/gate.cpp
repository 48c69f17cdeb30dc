/*
 * Follows the louder channel's peak, derives a target gain from it and glides the applied gain
 * toward that target. The gain is thus smoothed twice, through envelope and through gain, and both
 * carry over between frames.
 */
#include "engine/effects/processors/gate.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {

GateEffect::GateEffect(float threshold_, float ratio_, float attack_s, float release_s, float floor_, float mix_)
    : threshold(threshold_),
      ratio(ratio_),
      attack(attack_s),
      release(release_s),
      floor(floor_),
      mix(mix_),
      attack_k(follower_coefficient(attack_s)),
      release_k(follower_coefficient(release_s)) {}

void GateEffect::frame(float& l, float& r) {
  const float v = std::max(std::fabs(l), std::fabs(r));
  const float k = v > envelope ? attack_k : release_k;
  envelope = (envelope - v) * k + v;
  float target = 1.0f;
  if (!(envelope > threshold)) {
    const float u = std::max(envelope / std::max(threshold, 0.000001f), 0.0f);
    // With ratio 3, an envelope at half the threshold gives 0.5^2 = 0.25, or floor if that is
    // higher.
    target = std::min(std::max(std::pow(u, ratio - 1.0f), floor), 1.0f);
  }
  const float kg = target < gain ? attack_k : release_k;
  gain = (gain - target) * kg + target;
  l = l * gain * mix + l * (1.0f - mix);
  r = r * gain * mix + r * (1.0f - mix);
}

}  // namespace velmora::fx

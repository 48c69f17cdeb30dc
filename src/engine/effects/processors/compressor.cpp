/*
 * Turns the attack and release times into follower coefficients once, at build; writing attack or
 * release afterwards leaves attack_k and release_k as they were.
 */
#include "engine/effects/processors/compressor.hpp"

namespace velmora::fx {

CompressorEffect::CompressorEffect(float threshold_, float ratio_, float attack_s, float release_s, float makeup_,
                                   float mix_)
    : threshold(threshold_),
      ratio(ratio_),
      attack(attack_s),
      release(release_s),
      makeup(makeup_),
      mix(mix_),
      attack_k(follower_coefficient(attack_s)),
      release_k(follower_coefficient(release_s)) {}

}  // namespace velmora::fx

/*
 * Applies the tanh curve with a normalising factor fixed at build.
 */
#include "engine/effects/processors/distortion.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {

// The 0.001 floor keeps norm finite at drive 0, where shape() returns 0.
DistortionEffect::DistortionEffect(float drive_, float mix_)
    : drive(drive_), mix(mix_), norm(1.0f / std::max(std::fabs(std::tanh(drive_)), 0.001f)) {}

float DistortionEffect::shape(float x) const { return std::tanh(x * drive) * norm; }

}  // namespace velmora::fx

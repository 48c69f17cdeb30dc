/*
 * Scales both channels by one gain, taken from a follower of the louder channel, so the stereo
 * balance holds. Each frame moves envelope first and then asks compression_gain for the gain at
 * that new level.
 */
#pragma once
// The compressor.
#include <algorithm>
#include <cmath>

#include "engine/dsp/bus_effect.hpp"
#include "engine/effects/processors/dynamics.hpp"

namespace velmora::fx {

class CompressorEffect final : public FrameEffect<CompressorEffect> {
 public:
  CompressorEffect(float threshold, float ratio, float attack_s, float release_s, float makeup, float mix);
  void frame(float& l, float& r) {
    const float v = std::max(std::fabs(l), std::fabs(r));
    const float k = v > envelope ? attack_k : release_k;
    // Closes 1 - k of the distance to v: envelope 0, v 1 and k 0.9 give 0.1.
    envelope = (envelope - v) * k + v;
    const float g = makeup * compression_gain(envelope, threshold, ratio);
    l = l * g * mix + l * (1.0f - mix);
    r = r * g * mix + r * (1.0f - mix);
  }
  void reset() override { envelope = 0.0f; }
  float threshold, ratio, attack, release, makeup, mix, attack_k, release_k, envelope = 0.0f;
};

}  // namespace velmora::fx

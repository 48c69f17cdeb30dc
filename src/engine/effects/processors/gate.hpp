#pragma once
// The gate: a downward expander with a floor.
#include "engine/dsp/bus_effect.hpp"
#include "engine/effects/processors/dynamics.hpp"

namespace velmora::fx {

// A downward expander with a floor.
class GateEffect final : public FrameEffect<GateEffect> {
 public:
  GateEffect(float threshold, float ratio, float attack_s, float release_s, float floor, float mix);
  void frame(float& l, float& r);
  void reset() override {
    envelope = 0.0f;
    gain = 1.0f;
  }
  float threshold, ratio, attack, release, floor, mix, attack_k, release_k, envelope = 0.0f, gain = 1.0f;
};

}  // namespace velmora::fx

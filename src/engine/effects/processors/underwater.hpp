#pragma once
// The swept low-pass.
#include "engine/dsp/bus_effect.hpp"

namespace velmora::fx {

// A one-pole low-pass whose cut-off swings sinusoidally around `cutoff`.
class UnderwaterEffect final : public FrameEffect<UnderwaterEffect> {
 public:
  UnderwaterEffect(float cutoff, float speed, float depth, float rate, float mix);
  // The cut-off of the coming frame, advancing the sweep.
  float next_cutoff();
  void frame(float& l, float& r);
  void reset() override { phase = z_left = z_right = 0.0f; }
  float rate, phase = 0.0f, cutoff, depth, speed, a = 0.0f, b = 1.0f, z_left = 0.0f, z_right = 0.0f, mix;
};

}  // namespace velmora::fx

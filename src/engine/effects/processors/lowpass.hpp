#pragma once
// The one-pole low-pass.
#include <cstddef>

#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// One-pole low-pass: y = b x + a z.
class LowpassEffect final : public FrameEffect<LowpassEffect> {
 public:
  // cutoff is limited to 0.45 x rate.
  LowpassEffect(float cutoff, float rate, float mix);
  void frame(float& l, float& r) {
    const float yl = b * l + a * z_left;
    const float yr = b * r + a * z_right;
    z_left = yl;
    z_right = yr;
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
  }
  void reset() override { z_left = z_right = 0.0f; }
  float a, b, z_left = 0.0f, z_right = 0.0f, mix;
};

}  // namespace velmora::fx

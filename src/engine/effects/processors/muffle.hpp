#pragma once
// The muffle: the low-pass into the drive.
#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/effect_math.hpp"
#include "engine/effects/processors/distortion.hpp"
#include "engine/effects/processors/lowpass.hpp"

namespace velmora::fx {

// The low-pass into the drive, both fully wet, then the muffle's own mix.
class MuffleEffect final : public FrameEffect<MuffleEffect> {
 public:
  MuffleEffect(float cutoff, float drive, float rate, float mix);
  void frame(float& l, float& r) {
    float fl = l, fr = r;
    lowpass.frame(fl, fr);
    l = mixed(distortion.shape(fl), l, mix);
    r = mixed(distortion.shape(fr), r, mix);
  }
  void reset() override { lowpass.reset(); }
  LowpassEffect lowpass;
  DistortionEffect distortion;
  float mix;
};

}  // namespace velmora::fx

#pragma once
// The tanh drive.
#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// tanh drive, normalised so that full scale stays full scale.
class DistortionEffect final : public FrameEffect<DistortionEffect> {
 public:
  DistortionEffect(float drive, float mix);
  float shape(float x) const;
  void frame(float& l, float& r) {
    l = mixed(shape(l), l, mix);
    r = mixed(shape(r), r, mix);
  }
  void reset() override {}
  float drive, mix, norm;
};

}  // namespace velmora::fx

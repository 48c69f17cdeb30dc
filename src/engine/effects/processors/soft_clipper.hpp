#pragma once
// The soft clipper that MIDI renders put on their own chain when the MIDI
// limiter is on. It has no wet/dry mix and is not reachable by effect kind.
#include <cmath>

#include "engine/dsp/bus_effect.hpp"

namespace velmora::fx {

// |x| <= t passes; otherwise t + d / (1 + d) with d = |x| - t, keeping the
// sign.
inline float soft_clip(float x, float t) {
  const float a = std::fabs(x);
  if (!(a > t)) return x;
  const float d = a - t;
  const float y = t + d / (1.0f + d);
  return x < 0.0f ? -y : y;
}

class SoftClipper final : public FrameEffect<SoftClipper> {
 public:
  explicit SoftClipper(float threshold) : threshold_(threshold) {}
  void frame(float& l, float& r) const {
    l = soft_clip(l, threshold_);
    r = soft_clip(r, threshold_);
  }
  void reset() override {}
  float threshold() const { return threshold_; }

 private:
  float threshold_;
};

}  // namespace velmora::fx

#pragma once
// The feedback delay.
#include <cstddef>
#include <vector>

#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// Feedback delay of N frames per channel.
class DelayEffect final : public FrameEffect<DelayEffect> {
 public:
  // The line's length: an echo comes that long after its input.
  std::uint64_t memory_frames() const override { return left.size(); }
  DelayEffect(std::size_t frames, float feedback, float mix);
  void frame(float& l, float& r) {
    const float yl = left[pos], yr = right[pos];
    left[pos] = feedback * yl + l;
    right[pos] = feedback * yr + r;
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
    if (++pos == left.size()) pos = 0;
  }
  void reset() override;
  std::vector<float> left, right;
  std::size_t pos = 0;
  float feedback, mix;
};

}  // namespace velmora::fx

#pragma once
// Direct-form convolution with a stereo impulse.
#include <cstddef>
#include <vector>

#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// Direct-form convolution with a left and a right impulse (at most 4096
// values each) over histories of H frames.
class ConvolutionEffect final : public FrameEffect<ConvolutionEffect> {
 public:
  // The impulse length.
  std::uint64_t memory_frames() const override {
    return impulse_left.size() > impulse_right.size() ? impulse_left.size() : impulse_right.size();
  }
  static constexpr std::size_t kMaxLength = 4096;
  // Impulses already normalised.
  ConvolutionEffect(std::vector<float> left, std::vector<float> right, float mix);
  void frame(float& l, float& r) {
    hist_left[pos] = l;
    hist_right[pos] = r;
    const float yl = convolve(impulse_left, hist_left);
    const float yr = convolve(impulse_right, hist_right);
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
    if (++pos == hist_left.size()) pos = 0;
  }
  void reset() override;
  std::vector<float> impulse_left, impulse_right, hist_left, hist_right;
  std::size_t pos = 0;
  float mix;

 private:
  // Sum over i of h(i) x history[(H + pos - i) mod H], i ascending.
  float convolve(const std::vector<float>& h, const std::vector<float>& hist) const {
    const std::size_t len = h.size(), H = hist.size();
    const std::size_t first = len < pos + 1 ? len : pos + 1;
    float y = 0.0f;
    const float* hp = h.data();
    const float* x = hist.data();
    for (std::size_t i = 0; i < first; ++i) y += hp[i] * x[pos - i];
    for (std::size_t i = first; i < len; ++i) y += hp[i] * x[H + pos - i];
    return y;
  }
};

}  // namespace velmora::fx

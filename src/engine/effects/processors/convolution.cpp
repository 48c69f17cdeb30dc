/*
 * Gives both histories the length of the longer impulse, so that one pos can serve and wrap for
 * both channels.
 */
#include "engine/effects/processors/convolution.hpp"

#include <algorithm>

namespace velmora::fx {

ConvolutionEffect::ConvolutionEffect(std::vector<float> left, std::vector<float> right, float mix_)
    : impulse_left(std::move(left)), impulse_right(std::move(right)), mix(mix_) {
  // At least 1 even when both impulses are empty, since frame() writes at pos before it tests for
  // the wrap.
  const std::size_t h = std::max<std::size_t>({impulse_left.size(), impulse_right.size(), 1});
  hist_left.assign(h, 0.0f);
  hist_right.assign(h, 0.0f);
}

void ConvolutionEffect::reset() {
  std::fill(hist_left.begin(), hist_left.end(), 0.0f);
  std::fill(hist_right.begin(), hist_right.end(), 0.0f);
  pos = 0;
}

}  // namespace velmora::fx

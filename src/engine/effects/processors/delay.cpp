/*
 * Allocates and clears the two delay lines; frames must be at least 1, because frame() reads
 * left[pos] before its wrap test.
 */
#include "engine/effects/processors/delay.hpp"

#include <algorithm>

namespace velmora::fx {

DelayEffect::DelayEffect(std::size_t frames, float feedback_, float mix_)
    : left(frames, 0.0f), right(frames, 0.0f), feedback(feedback_), mix(mix_) {}

void DelayEffect::reset() {
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  pos = 0;
}

}  // namespace velmora::fx

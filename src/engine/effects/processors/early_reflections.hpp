#pragma once
// Early reflections: taps into a ring.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// Up to eight taps into a ring of R frames per channel.
class EarlyReflectionsEffect final : public FrameEffect<EarlyReflectionsEffect> {
 public:
  // The last reflection tap.
  std::uint64_t memory_frames() const override {
    std::uint64_t last = 0;
    for (std::size_t m = 0; m < tap_count; ++m) last = taps[m] > last ? taps[m] : last;
    return last;
  }
  static constexpr std::size_t kMaxTaps = 8;
  // Spacing in frames (at least 1), tap count 1..8, tap decay.
  EarlyReflectionsEffect(std::uint64_t base, std::size_t taps, float decay, float mix);
  void frame(float& l, float& r) {
    const std::size_t n = ring_left.size();
    float yl = 0.0f, yr = 0.0f;
    for (std::size_t m = 0; m < tap_count; ++m) {
      const std::size_t back = taps[m] < n - 1 ? static_cast<std::size_t>(taps[m]) : n - 1;
      const std::size_t at = pos >= back ? pos - back : pos + n - back;
      yl += gains[m] * ring_left[at];
      yr += gains[m] * ring_right[at];
    }
    ring_left[pos] = l;
    ring_right[pos] = r;
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
    if (++pos == n) pos = 0;
  }
  void reset() override;
  std::vector<float> ring_left, ring_right;
  std::uint64_t taps[kMaxTaps] = {};
  float gains[kMaxTaps] = {};
  std::size_t tap_count = 0;
  std::size_t pos = 0;
  float mix;
};

}  // namespace velmora::fx

/*
 * Lays out tap distances and gains once, at build, and sizes both rings to the farthest tap.
 */
#include "engine/effects/processors/early_reflections.hpp"

#include <algorithm>
#include <limits>

namespace velmora::fx {

EarlyReflectionsEffect::EarlyReflectionsEffect(std::uint64_t base, std::size_t n, float decay, float mix_)
    : tap_count(std::clamp<std::size_t>(n, 1, kMaxTaps)), mix(mix_) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, so that a huge base cannot turn into a short tap.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t t = base;
  std::uint64_t largest = 0;
  float g = 1.0f;
  for (std::size_t m = 0; m < tap_count; ++m) {
    taps[m] = std::max<std::uint64_t>(t, 1);
    gains[m] = g;
    largest = std::max(largest, taps[m]);
    // The gap to the next tap is base / 2 + 3m, so base 100 gives taps at 100, 150, 203 and 259.
    t = add(add(t, base / 2), 3 * static_cast<std::uint64_t>(m));
    g *= decay;
  }
  // Taps are bounded by the caller's spacing cap, so R stays far from the
  // top of the 64-bit range.
  const std::uint64_t ring = add(largest, 1);
  // One cell more than the farthest tap, since frame() caps distances at n - 1.
  ring_left.assign(static_cast<std::size_t>(ring), 0.0f);
  ring_right.assign(static_cast<std::size_t>(ring), 0.0f);
}

void EarlyReflectionsEffect::reset() {
  std::fill(ring_left.begin(), ring_left.end(), 0.0f);
  std::fill(ring_right.begin(), ring_right.end(), 0.0f);
  pos = 0;
}

}  // namespace velmora::fx

#pragma once
// LFO and tremolo values over a block of frames, for the audio thread.
#include <cstddef>
#include <cstdint>

#include "engine/dsp/modulation.hpp"

namespace velmora {

// lfo_value and tremolo_gain over a block, for the audio thread: out[k] is the value at
// frame k's instant, start + floor((first + k) x 1e9 / rate) ns. The phase
// is taken from the clock at the block's first frame and advanced by
// speed / rate per frame (no clock division, fmod or libm call per frame);
// frames next to a jump of the shape, a block that begins before the
// origin and the semitone mode take the formula above, so the block stays
// within float rounding of it (about 1e-6) and cannot drift. `n` is at most
// kModulationBlock. With a `stride` above 1, out[k] is the value at frame
// first + k x stride instead (every stride-th frame: the knots of a ramp).
constexpr std::size_t kModulationBlock = 256;
void lfo_block(const LfoState& lfo, Instant start, std::size_t first, std::uint32_t rate, std::size_t n, float* out,
               std::size_t stride = 1);
void tremolo_block(const TremoloState& tremolo, Instant start, std::size_t first, std::uint32_t rate, std::size_t n,
                   float* out, std::size_t stride = 1);

// sin(2 pi x) for |x| below 2^31, by a polynomial within 1e-7 of it;
// branch-free, so loops over it vectorise.
inline float sin_turns(float x) {
  float r = x - static_cast<float>(static_cast<std::int32_t>(x));  // (-1, 1)
  r = r > 0.5f ? r - 1.0f : r;
  r = r < -0.5f ? r + 1.0f : r;  // [-0.5, 0.5]
  float a = r < 0.0f ? -r : r;
  a = a > 0.25f ? 0.5f - a : a;  // sin(pi - t) = sin t
  const float t = 6.2831853f * a, t2 = t * t;
  const float s =
      t * (1.0f +
           t2 * (-1.0f / 6 + t2 * (1.0f / 120 + t2 * (-1.0f / 5040 + t2 * (1.0f / 362880 + t2 * (-1.0f / 39916800))))));
  return r < 0.0f ? -s : s;
}

}  // namespace velmora

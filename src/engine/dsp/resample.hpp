#pragma once
// Whole-buffer sample-rate conversion off the audio thread (renders and
// taps), through libsoxr at high quality.
#include <cstdint>
#include <vector>

namespace velmora {

// Interleaved stereo frames at `from` Hz to `to` Hz (a copy when equal, when
// either rate is 0, or when the conversion fails).
std::vector<float> resample_stereo(const std::vector<float>& lr, std::uint32_t from, std::uint32_t to);

}  // namespace velmora

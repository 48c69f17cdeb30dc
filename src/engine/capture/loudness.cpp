/*
 * Checks the buffer's shape, then feeds all of it to one short-lived libebur128 state and reads
 * back the global loudness, or no value when a step fails.
 */
#include "engine/capture/loudness.hpp"

#include <ebur128.h>

namespace velmora {

std::optional<float> integrated_loudness(std::span<const float> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate) {
  if (samples.empty() || channels == 0 || channels > 64) return std::nullopt;
  if (sample_rate < 16 || sample_rate > 2822400) return std::nullopt;
  // Zero channels were refused above, so this remainder is defined; 5 samples in stereo are
  // refused.
  if (samples.size() % channels != 0) return std::nullopt;
  ebur128_state* st = ebur128_init(channels, sample_rate, EBUR128_MODE_I);
  if (!st) return std::nullopt;
  std::optional<float> out;
  double lufs = 0.0;
  if (ebur128_add_frames_float(st, samples.data(), samples.size() / channels) == EBUR128_SUCCESS &&
      ebur128_loudness_global(st, &lufs) == EBUR128_SUCCESS)
    out = static_cast<float>(lufs);
  ebur128_destroy(&st);
  return out;
}

}  // namespace velmora

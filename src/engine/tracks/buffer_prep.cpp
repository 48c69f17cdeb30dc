/*
 * Reshapes interleaved sample buffers in place, working in frames (one sample per channel) so that
 * the channels never get mixed up. Durations in milliseconds become frame counts through
 * frames_from_float, and each function then limits its count to what the clip or loop can hold.
 * The functions share no state and return early on input they cannot work on.
 */
#include "engine/tracks/buffer_prep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

std::uint64_t frames_from_float(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  const float r = std::round(v);
  // A cast from a float of 2^64 or more would be undefined, so this test has to come before it;
  // infinity ends here too.
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

void apply_edge_fades(std::vector<float>& buf, std::uint16_t channels, std::uint32_t rate) {
  if (channels == 0 || buf.empty()) return;
  const std::uint64_t frames = buf.size() / channels;
  if (frames < 2) return;
  std::uint64_t n = frames_from_float(static_cast<float>(rate) * 5.0f / 1000.0f);
  // 48000 Hz gives n = 240. The limit of half the clip keeps the two fades from overlapping: a
  // 100-frame clip gets 50 frames at each end.
  n = n == 0 ? 1 : std::min(n, frames / 2);
  const float pi = 3.1415927f;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Taken at the middle of each step, so the gain never reaches exactly 0 or 1: n = 2 gives
    // about 0.146 and 0.854.
    const float g = 0.5f - 0.5f * std::cos((static_cast<float>(i) + 0.5f) * pi / static_cast<float>(n));
    for (std::uint64_t f : {i, frames - 1 - i}) {
      for (std::uint16_t c = 0; c < channels; ++c) {
        const std::uint64_t idx = f * channels + c;
        if (idx < buf.size()) buf[idx] *= g;
      }
    }
  }
}

void reverse_frames(std::vector<float>& buf, std::uint16_t channels) {
  if (channels == 0 || buf.empty()) return;
  const std::size_t frames = buf.size() / channels;
  std::vector<float> out;
  out.reserve(buf.size());
  // Whole frames are copied, so stereo 1 2 3 4 becomes 3 4 1 2. Testing before the decrement lets
  // the unsigned index reach 0 without wrapping.
  for (std::size_t f = frames; f-- > 0;)
    out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(f * channels),
               buf.begin() + static_cast<std::ptrdiff_t>((f + 1) * channels));
  buf = std::move(out);
}

void crossfade_loop_boundary(std::vector<float>& buf, std::uint16_t channels, std::uint32_t rate,
                             std::optional<std::uint64_t> loop_start, float ms, std::optional<std::uint64_t> loop_end) {
  const std::uint64_t c = std::max<std::uint16_t>(channels, 1);
  const std::uint64_t s = loop_start.value_or(0);
  const std::uint64_t e = loop_end.value_or(buf.size() / c);
  if (s >= e) return;
  std::uint64_t n = frames_from_float(ms * static_cast<float>(rate) / 1000.0f);
  n = n == 0 ? 1 : std::min(n, e - s);
  // A loop that starts at frame 0 has no audio before it to blend in, and a blend as long as the
  // loop is skipped as well.
  if (s == 0 || s + n >= e) return;
  const std::uint64_t s2 = s < n ? 0 : s - n;
  // With s = 1000, e = 5000 and n = 240, frames 4760 to 4999 move toward frames 760 to 999, so the
  // end of the loop runs into frame 1000.
  const std::uint64_t e2 = e - n;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    // Frame indices past the buffer are skipped before they are scaled, so a
    // huge loop end cannot wrap around into the buffer.
    if (e2 + i > buf.size() / c || s2 + i > buf.size() / c) continue;
    for (std::uint64_t k = 0; k < c; ++k) {
      const std::uint64_t d = (e2 + i) * c + k;
      const std::uint64_t src = (s2 + i) * c + k;
      if (d < buf.size() && src < buf.size()) buf[d] = buf[d] * (1.0f - t) + buf[src] * t;
    }
  }
}

}  // namespace velmora

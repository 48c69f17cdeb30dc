/*
 * Converts a whole stereo buffer in one soxr call, returning the input unchanged when there is
 * nothing to convert.
 */
#include "engine/dsp/resample.hpp"

#include <soxr.h>

namespace velmora {

std::vector<float> resample_stereo(const std::vector<float>& lr, std::uint32_t from, std::uint32_t to) {
  if (from == to || from == 0 || to == 0 || lr.size() < 2) return lr;
  const std::size_t in_frames = lr.size() / 2;
  // Sixteen spare frames absorb rounding of the length: 44100 frames going to 48000 Hz reserve
  // 48016, later trimmed to those produced.
  const std::size_t out_cap = static_cast<std::size_t>(static_cast<double>(in_frames) * to / from) + 16;
  std::vector<float> out(out_cap * 2, 0.0f);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t e =
      soxr_oneshot(from, to, 2, lr.data(), in_frames, nullptr, out.data(), out_cap, &done, &io, &q, nullptr);
  if (e) return lr;
  out.resize(done * 2);
  return out;
}

}  // namespace velmora

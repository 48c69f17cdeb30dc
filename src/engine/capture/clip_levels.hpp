#pragma once
// Level figures of a decoded clip, shared by the analysis lines and the
// gain manifest: peak, RMS, their dB values, crest factor, duration and a
// tempo estimate from the clip's energy envelope.
#include <cstdint>
#include <optional>
#include <span>

namespace velmora {

struct ClipLevels {
  float peak = 0.0f;      // largest absolute sample, not-a-number ignored
  float rms = 0.0f;       // squares summed in double
  float peak_db = 0.0f;   // -inf for a silent clip
  float rms_db = 0.0f;    // -inf for a silent clip
  float crest_db = 0.0f;  // peak_db - rms_db, 0 when rms is 0
};

ClipLevels clip_levels(std::span<const float> samples);

// 20·log10(v) for v > 0, else negative infinity.
float level_db(float v);

// Seconds of a clip of `samples` interleaved values (0 for no channels or rate).
float clip_duration(std::size_t samples, std::uint16_t channels, std::uint32_t rate);

// Beats per minute from the autocorrelation of 1024-frame mean-magnitude
// blocks over lags of 60 to 180 bpm; none for fewer than 8 whole blocks.
std::optional<float> estimate_tempo(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate);

}  // namespace velmora

/*
 * Computes level, length and tempo figures from interleaved samples, with no state kept between
 * calls. clip_levels feeds its peak and RMS through level_db, so silence shows up as -inf there,
 * while estimate_tempo returns nothing when the clip is too short for it.
 */
#include "engine/capture/clip_levels.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velmora {

float level_db(float v) { return v > 0.0f ? 20.0f * std::log10(v) : -std::numeric_limits<float>::infinity(); }

ClipLevels clip_levels(std::span<const float> samples) {
  ClipLevels l;
  double squares = 0.0;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > l.peak) l.peak = a;  // false for not-a-number
    // Summed in double so that small squares still count late in a long clip.
    squares += static_cast<double>(x) * static_cast<double>(x);
  }
  if (!samples.empty()) l.rms = static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())));
  l.peak_db = level_db(l.peak);
  l.rms_db = level_db(l.rms);
  // A peak of 1 with an RMS of 0.5 gives 0 - (-6.02) = 6.02 dB. The test keeps silence from
  // computing -inf minus -inf, which is not a number.
  l.crest_db = l.rms > 0.0f ? l.peak_db - l.rms_db : 0.0f;
  return l;
}

float clip_duration(std::size_t samples, std::uint16_t channels, std::uint32_t rate) {
  if (channels == 0 || rate == 0) return 0.0f;
  // The product is taken in 64 bits, since a high rate times many channels can exceed 32.
  return static_cast<float>(samples) / static_cast<float>(static_cast<std::uint64_t>(rate) * channels);
}

std::optional<float> estimate_tempo(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
  const std::size_t n = samples.size();
  if (n == 0 || channels == 0) return std::nullopt;
  const std::size_t block = static_cast<std::size_t>(channels) * 1024;
  if (block > n) return std::nullopt;
  std::vector<float> env;
  env.reserve(n / block);
  for (std::size_t start = 0; start + block <= n; start += block) {
    float sum = 0.0f;
    for (std::size_t i = start; i < start + block; ++i) sum += std::fabs(samples[i]);
    env.push_back(sum / static_cast<float>(block));
  }
  if (env.size() < 8) return std::nullopt;
  float mean = 0.0f;
  for (float v : env) mean += v;
  mean /= static_cast<float>(env.size());
  // With the mean left in, the envelope's constant part would add to the sum at every lag and mask
  // the beat.
  for (float& v : env) v -= mean;
  const float per_minute = static_cast<float>(rate) / static_cast<float>(block / channels) * 60.0f;
  // At 48000 Hz there are 2812.5 blocks a minute, so lags 16 to 46 are tried: rounding inwards
  // stays within 60 to 180 bpm. A best lag of 16 gives 175.8 bpm.
  const auto shortest = static_cast<std::size_t>(std::ceil(per_minute / 180.0f));
  const auto longest = static_cast<std::size_t>(std::floor(per_minute / 60.0f));
  if (shortest == 0 || shortest > longest) return std::nullopt;
  std::size_t best_lag = shortest;
  float best = 0.0f;
  for (std::size_t lag = shortest; lag <= longest; ++lag) {
    float corr = 0.0f;
    for (std::size_t i = 0; i + lag < env.size(); ++i) corr += env[i] * env[i + lag];
    // Ties keep the shorter lag; not-a-number never wins.
    if (lag == shortest || corr > best) {
      best = corr;
      best_lag = lag;
    }
  }
  return per_minute / static_cast<float>(best_lag);
}

}  // namespace velmora

/*
 * Turns outside seconds and milliseconds into nanosecond durations that saturate instead of
 * overflowing.
 */
#include "base/duration.hpp"

#include <cmath>

namespace velmora {

Duration seconds_to_duration(double seconds) {
  if (!(seconds > 0.0)) return Duration::zero();  // NaN and negatives
  // The cap is 3153600000 s, so the product below stays near 3.15e18, under the int64 limit of
  // about 9.22e18. Infinity is capped here too, though play_duration turns it away first.
  if (seconds >= kMaxDurationSeconds) seconds = kMaxDurationSeconds;
  return Duration(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Duration millis_to_duration(double millis) { return seconds_to_duration(millis / 1000.0); }

Duration millis_to_duration(std::uint64_t millis) {
  // Clamping comes before the signed cast, so a count above the int64 range cannot turn negative.
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(kMaxDurationSeconds) * 1000u;
  if (millis > cap) millis = cap;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
}

std::optional<Duration> play_duration(std::optional<float> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0f) return std::nullopt;
  return seconds_to_duration(static_cast<double>(*seconds));
}

}  // namespace velmora

#pragma once
// The one conversion of outside seconds and milliseconds values to durations.
// It saturates: NaN and negatives give 0, values past the cap give the cap, so
// no request can cause an overflow or undefined behaviour.
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora {

using Duration = std::chrono::nanoseconds;

// About 292 years would overflow int64 nanoseconds; cap well below that.
inline constexpr double kMaxDurationSeconds = 100.0 * 365.0 * 86400.0;

Duration seconds_to_duration(double seconds);
Duration millis_to_duration(double millis);
Duration millis_to_duration(std::uint64_t millis);

// A play length in seconds: none for a missing, negative or non-finite
// value, else the saturating conversion.
std::optional<Duration> play_duration(std::optional<float> seconds);

}  // namespace velmora

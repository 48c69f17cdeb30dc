#pragma once
// Small arithmetic shared by the effect processors: the one saturating
// float-to-count conversion, the ordered clamp, the wet/dry mix and the
// error texts of effects that cannot be built.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr float kTwoPi = 6.28318530717958647692f;

// v as an unsigned count: NaN and values at or below 0 give 0, values past
// the largest count give the largest count; the fraction is dropped.
inline std::uint64_t saturating_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// round(v), half away from zero, as a count (saturating as above).
inline std::uint64_t round_count(double v) { return saturating_count(std::round(v)); }

// min(max(v, lo), hi): where lo > hi the upper bound wins.
inline float clamp_ordered(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// The wet/dry mix of the effect processors, per channel: wet x mix + dry x
// (1 - mix). Arithmetic is in 32-bit floats.
inline float mixed(float wet, float dry, float mix) { return wet * mix + dry * (1.0f - mix); }

// "Error: effect parameter '{}' too large (limit {})".
inline std::string effect_param_too_large(std::string_view param, std::string_view limit) {
  return "Error: effect parameter '" + std::string(param) + "' too large (limit " + std::string(limit) + ")";
}

// "Error: cannot build effect '{}' at sample rate 0".
inline std::string effect_rate_zero(std::string_view kind) {
  return "Error: cannot build effect '" + std::string(kind) + "' at sample rate 0";
}

}  // namespace velmora

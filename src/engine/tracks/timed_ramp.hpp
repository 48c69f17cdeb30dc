#pragma once
// A track's timed change of one value (volume fade, pan ramp, pitch ramp).
#include <cstdint>
#include <optional>

#include "base/cells.hpp"

namespace velmora {

enum class RampCurve : std::uint8_t { Linear = 0, EqualPower = 1, Unset = 2 };

struct TimedRamp {
  std::optional<Instant> start;  // absent: idle
  float from = 0.0f;
  float to = 0.0f;
  float seconds = 0.0f;
  std::uint8_t curve = static_cast<std::uint8_t>(RampCurve::Unset);
  // A fade that leaves the track playing at its end, even at silence (the
  // fade of a tie's suspension, which the tie brings back).
  bool keeps_track = false;

  bool idle() const { return !start.has_value(); }
};

// `to` once `seconds` have passed since the start (an idle ramp included);
// before that from + (to - from) * p, p = elapsed / seconds, with p mapped to
// sin(p * pi / 2) for the equal-power curve. Time before the start counts as 0.
float timed_ramp_value(const TimedRamp& ramp, Instant now);

// True while the ramp has started and its time is not over.
bool timed_ramp_running(const TimedRamp& ramp, Instant now);

}  // namespace velmora

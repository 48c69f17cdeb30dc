#pragma once
// Modulation records a track carries: tremolo, LFOs and automation envelopes,
// and their values at an instant.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cells.hpp"
#include "engine/protocol/automation_point.hpp"

namespace velmora {

// Amplitude modulation, applied while `start` is present and `enabled` set.
struct TremoloState {
  std::optional<Instant> start;
  float depth = 0.0f;
  float speed = 0.0f;  // Hz
  bool enabled = false;

  bool active() const { return start.has_value() && enabled; }
};

enum class LfoShape : std::uint8_t { Sine, Saw, Square, Triangle };

// "saw", "square" and "triangle" name their shapes; any other text is a sine.
LfoShape lfo_shape_from_text(std::string_view text);

struct LfoState {
  LfoShape shape = LfoShape::Sine;
  Instant origin{};
  float speed = 0.0f;  // Hz
  float min = 0.0f;
  float max = 1.0f;
  bool enabled = false;
  bool semitones = false;
};

// 1.0 when not enabled. Otherwise, in single precision, p = the truncated
// remainder of (seconds since the origin, 0 before it) x speed by 1 (so a
// negative speed runs p from 0 towards -1), the shape value w (saw 2p-1,
// square +1 below 0.5 else -1, triangle 4|q-0.5|-1 with q the remainder of
// p+0.25, sine sin(2 pi p)), and the result min + (max - min)(w + 1)/2, as
// 2^(result/12) in semitone mode.
float lfo_value(const LfoState& lfo, Instant now);

// The gain a tremolo gives at `now`: between 1 - depth and 1, never negative.
float tremolo_gain(const TremoloState& tremolo, Instant now);

struct AutomationEnvelope {
  std::vector<AutomationPoint> points;  // in the order they were given, never sorted
  Instant start{};
  float length = 0.0f;  // max(0, every point's time), fixed when loaded
  bool looping = false;
  bool pitch = false;
  bool enabled = true;
};

// An envelope over `points` starting at `start`, its length computed.
AutomationEnvelope make_automation_envelope(std::vector<AutomationPoint> points, Instant start, bool looping,
                                            bool pitch);

// 1.0 when off or empty. Else t = seconds since the start (0 before it),
// wrapped by the length when looping and the length is above 0; without a
// loop, past the length the last listed point's value. Otherwise the points
// are scanned in list order: `left` is the last point at or before t met
// before the scan stops at the first point at or after t (`right`; the first
// point when none is). Equal times of left and right give the value of the
// one listed first; else the line between them at t. A pitch envelope gives
// 2^(value/12).
float automation_value(const AutomationEnvelope& env, Instant now);

}  // namespace velmora

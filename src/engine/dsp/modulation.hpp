#pragma once
// Modulation records a track carries: tremolo, LFOs and automation envelopes,
// and their values at an instant.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cells.hpp"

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

// 1.0 when not enabled. Otherwise p = frac(seconds since the origin (0 before
// it) x speed), the shape value s in [-1, 1] (saw 2p-1, square +1 below 0.5
// else -1, triangle 4|frac(p+0.25)-0.5|-1, sine sin(2 pi p)), and the result
// min + (max - min)(s + 1)/2, as 2^(result/12) in semitone mode.
float lfo_value(const LfoState& lfo, Instant now);

struct AutomationPoint {
  float time = 0.0f;  // seconds
  float value = 0.0f;
};

struct AutomationEnvelope {
  std::vector<AutomationPoint> points;  // in time order
  Instant start{};
  bool looping = false;
  bool pitch = false;
  bool enabled = true;
};

// 1.0 when off or empty; else the value at t = seconds since the start,
// wrapped by the last point's time when looping, held past the end, linear
// between neighbours (equal times give the earlier point); a pitch envelope
// gives 2^(value/12).
float automation_value(const AutomationEnvelope& env, Instant now);

}  // namespace velmora

#pragma once
// LFOs, tremolo and the repeat delay of playing tracks.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "engine/protocol/command.hpp"
#include "engine/sequencing/transport.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The LFO and envelope slots a parameter text names ("volume", "vol",
// "amp", "pan", "pitch", exactly); none for any other text.
struct ModulationSlots {
  const SeqCell<std::optional<LfoState>>* lfo = nullptr;
  const SharedCell<std::optional<AutomationEnvelope>>* envelope = nullptr;
  bool semitones = false;
};
std::optional<ModulationSlots> modulation_slots(const Track& track, const std::string& param);

// The instant to take as an LFO's phase 0 so that its phase now equals the
// fraction of a period the transport position has passed (now itself for a
// speed of 0 or less).
Instant lfo_phase_origin(const TransportState& transport, float speed, Instant now);

// The LFO a request asks for: shape "sine", speed 0.5, min -1, max 1; a
// preset replaces all four; a positive note division sets the speed to one
// cycle per division; the request's own fields win. Fails with the preset's
// error reply, or when the speed, min or max is not a finite number.
struct LfoRequest {
  std::string shape = "sine";
  float speed = 0.5f;
  float min = -1.0f;
  float max = 1.0f;
};
Result<LfoRequest> resolve_lfo_request(const Command& cmd, const TransportState& transport);

std::string cmd_lfo(const std::string& name, const std::string& param, const LfoRequest& lfo, TrackContext& engine,
                    const TransportState& transport);
std::string cmd_lfo_off(const std::string& name, const std::optional<std::string>& param, TrackContext& engine);

// Depth clamped to 0..1, speed at least 0.01 Hz; a depth or speed that is
// not a finite number is refused.
std::string cmd_tremolo(const std::string& name, float depth, float speed, TrackContext& engine);
std::string cmd_tremolo_off(const std::string& name, TrackContext& engine);

// Stores the seconds unchanged.
std::string cmd_repeat_delay(const std::string& name, float seconds, TrackContext& engine);

// "Error: {} must be a finite number" for a non-finite value, else none.
std::optional<std::string> finite_or_error(const char* field, float value);

}  // namespace velmora

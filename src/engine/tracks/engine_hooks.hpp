#pragma once
// The services the tracks use from the parts of the engine built above
// them: effect presets, the bus and master chains, the phase vocoder, the
// binaural renderer, the reverb of generated tracks and the tie gate. The
// engine owns one record; the start-up fills in what this build provides.
// While a service is absent, a start that needs it fails with a text that
// names what is missing, and nothing plays.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/tracks/binaural.hpp"
#include "engine/tracks/timed_ramp.hpp"

namespace velmora {

struct Track;
struct TrackContext;

// Builds a reverb processor for generated tracks; null while no reverb is
// available (then a requested reverb is an error).
using ReverbFactory = std::unique_ptr<BusEffect> (*)(std::uint32_t rate, float room, float damp, float mix,
                                                     float predelay_ms);

// The tie gate, run each tick while the track has a tie; with none a tie
// does nothing.
using TieGateHook = void (*)(const Track& track, TrackContext& ctx, Instant now);

struct EngineHooks {
  // Builds the preset's effects into the track's own chain.
  Result<void> (*apply_effect_options)(TrackContext& ctx, const Track& track, const std::string& preset) = nullptr;
  // Builds the chain of the track's bus / of the master templates into the track.
  Result<void> (*apply_bus_effects)(TrackContext& ctx, const Track& track) = nullptr;
  Result<void> (*apply_master_effects)(TrackContext& ctx, const Track& track) = nullptr;
  // Time-stretches by `speed` and shifts by `semitones` (0: no shift).
  std::vector<float> (*phase_vocoder)(const std::vector<float>& samples, std::uint16_t channels, float speed,
                                      float semitones) = nullptr;
  // The renderer voices use instead of the HRIR sphere; null means none.
  BinauralFactory binaural = nullptr;
  ReverbFactory reverb = nullptr;
  TieGateHook tie_gate = nullptr;
};

}  // namespace velmora

#pragma once
// Services that starting a track uses from the effects and spatial side:
// effect presets, the bus and master chains and the phase vocoder. Each is
// installed by the part of the engine that provides it; while one is not
// installed, a start that needs it fails with a text that names what is
// missing, and nothing plays.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

struct Engine;
struct Track;

struct StartServices {
  // Builds the preset's effects into the track's own chain.
  Result<void> (*apply_effect_options)(Engine& engine, const Track& track, const std::string& preset) = nullptr;
  // Builds the chain of the track's bus / of the master templates into the track.
  Result<void> (*apply_bus_effects)(Engine& engine, const Track& track) = nullptr;
  Result<void> (*apply_master_effects)(Engine& engine, const Track& track) = nullptr;
  // Time-stretches by `speed` and shifts by `semitones` (0: no shift).
  std::vector<float> (*phase_vocoder)(const std::vector<float>& samples, std::uint16_t channels, float speed,
                                      float semitones) = nullptr;
};

// The installed services (copied; install at start-up or in tests).
StartServices start_services();
void set_start_services(const StartServices& services);

// What each call does, installed or not: with no service, an effect preset,
// a bus with effect templates or a non-empty master chain is an error naming
// the missing service; nothing to build is success.
Result<void> start_apply_effect_options(Engine& engine, const Track& track, const std::string& preset);
Result<void> start_apply_bus_effects(Engine& engine, const Track& track);
Result<void> start_apply_master_effects(Engine& engine, const Track& track);
Result<std::vector<float>> start_phase_vocoder(const std::vector<float>& samples, std::uint16_t channels, float speed,
                                               float semitones);

}  // namespace velmora

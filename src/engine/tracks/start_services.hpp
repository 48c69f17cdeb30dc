#pragma once
// How starting a track calls the services of the engine's hooks (effect
// presets, the bus and master chains, the phase vocoder): with no service,
// an effect preset, a bus with effect templates or a non-empty master chain
// is an error naming the missing service; nothing to build is success.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

struct EngineHooks;
struct TrackContext;
struct Track;

Result<void> start_apply_effect_options(TrackContext& ctx, const Track& track, const std::string& preset);
Result<void> start_apply_bus_effects(TrackContext& ctx, const Track& track);
Result<void> start_apply_master_effects(TrackContext& ctx, const Track& track);
Result<std::vector<float>> start_phase_vocoder(const EngineHooks& hooks, const std::vector<float>& samples,
                                               std::uint16_t channels, float speed, float semitones);

}  // namespace velmora

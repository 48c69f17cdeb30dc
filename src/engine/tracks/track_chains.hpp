#pragma once
// Rebuilding a track's bus and master effect chains from their templates.
#include "base/result.hpp"
#include "engine/dsp/chains.hpp"

namespace velmora {

struct TrackContext;
struct Track;

// The chain of the bus the track is routed to (empty when it is routed to no
// bus), built at the track's rate and swapped into its bus_effects whole. On
// an error the old chain stays.
Result<void> apply_bus_effects(TrackContext& engine, const Track& track, const EffectFactory& factory);
// The same for the engine's master templates and the track's master_effects.
Result<void> apply_master_effects(TrackContext& engine, const Track& track, const EffectFactory& factory);

}  // namespace velmora

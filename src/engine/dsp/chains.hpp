#pragma once
// Rebuilding a track's bus and master effect chains from their templates.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/bus_effect.hpp"

namespace velmora {

struct Engine;
struct Track;

// Builds one processor from a template at a sample rate.
using EffectFactory = std::function<Result<std::unique_ptr<BusEffect>>(const BusEffectTemplate&, std::uint32_t rate)>;

// One processor per template, in order; the first failure is the error.
Result<EffectChain> build_effect_chain(const std::vector<BusEffectTemplate>& templates, std::uint32_t rate,
                                       const EffectFactory& factory);

// The chain of the bus the track is routed to (empty when it is routed to no
// bus), built at the track's rate and swapped into its bus_effects whole. On
// an error the old chain stays.
Result<void> apply_bus_effects(Engine& engine, const Track& track, const EffectFactory& factory);
// The same for the engine's master templates and the track's master_effects.
Result<void> apply_master_effects(Engine& engine, const Track& track, const EffectFactory& factory);

}  // namespace velmora

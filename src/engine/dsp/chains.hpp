#pragma once
// Effect chains built from their templates.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/bus_effect.hpp"

namespace velmora {

// Builds one processor from a template at a sample rate.
using EffectFactory = std::function<Result<std::unique_ptr<BusEffect>>(const BusEffectTemplate&, std::uint32_t rate)>;

// One processor per template, in order; the first failure is the error.
Result<EffectChain> build_effect_chain(const std::vector<BusEffectTemplate>& templates, std::uint32_t rate,
                                       const EffectFactory& factory);

}  // namespace velmora

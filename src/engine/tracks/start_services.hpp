#pragma once
// How starting a track calls the services of the engine's hooks (effect
// presets, the bus and master chains), which every engine has. The hook
// gets a copy of the record, whose cells are shared with the original.
#include <string>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct Track;

asio::awaitable<Result<void>> start_apply_effect_options(TrackContextHandle ctx, const Track& track,
                                                         std::string preset);
asio::awaitable<Result<void>> start_apply_bus_effects(TrackContextHandle ctx, const Track& track);
asio::awaitable<Result<void>> start_apply_master_effects(TrackContextHandle ctx, const Track& track);

}  // namespace velmora

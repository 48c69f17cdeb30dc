#pragma once
// Applying an effect preset to a track as it starts.
#include <string>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/effects/effect_preset_file.hpp"
#include "engine/tracks/engine_hooks.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Reads the preset on the blocking pool, stores its spatial settings in the
// track's cells and appends one processor per entry to its own chain. The
// first build failure ends it (what was applied before stays).
asio::awaitable<Result<void>> apply_effect_options(TrackContextHandle engine, Track track, std::string preset);

// Installs apply_effect_options into the hooks.
void install_effect_preset_hook(EngineHooks& hooks);

}  // namespace velmora

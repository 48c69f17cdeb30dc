#pragma once
// Rebuilding a track's bus and master effect chains from their templates
// through the effect factory, and the effect hooks the start-up installs for
// the tracks.
#include <asio.hpp>

#include "base/result.hpp"
#include "engine/tracks/engine_hooks.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The chain of the bus the track is routed to (empty when it is routed to no
// bus), built at the track's rate and swapped into its bus_effects whole. On
// an error (the factory's text, unchanged) the old chain stays.
asio::awaitable<Result<void>> apply_bus_effects(TrackContextHandle engine, Track track);
// The same for the engine's master templates and the track's master_effects.
asio::awaitable<Result<void>> apply_master_effects(TrackContextHandle engine, Track track);

// Fills the effect services of the hooks: the bus and master chains, the
// reverb and the soft clipper of generated tracks.
void install_effect_hooks(EngineHooks& hooks);

}  // namespace velmora

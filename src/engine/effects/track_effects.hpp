#pragma once
// Effects attached to playing tracks (their own chains) and to the master
// (a template every track builds its own instances of).
#include <string>

#include <asio.hpp>

#include "engine/protocol/command.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// "effect": `name` is a track, a pattern or "master" (any letter case);
// `kind` is the effect kind as the request gives it; `command` carries the
// effect's parameters. A master effect is first built once at 48000 Hz, so
// an effect that cannot be built is refused before anything is stored.
asio::awaitable<std::string> cmd_effect(Command command, std::string name, std::string kind, TrackContextHandle engine);

// "effect_off" / "effect_remove": empties the own chains of the named tracks,
// or the master templates and every track's master chain.
asio::awaitable<std::string> cmd_effect_off(std::string name, TrackContextHandle engine);

}  // namespace velmora

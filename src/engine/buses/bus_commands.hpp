#pragma once
// The bus commands: gain, routing of tracks, the bus effect templates and
// the parent links (kept free of cycles).
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/protocol/command.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Copies of the tracks routed to the bus of that name, under the map's lock.
std::vector<Track> tracks_on_bus(TrackContext& engine, const std::string& bus);

// "OK: bus '{}' gain set to {:.2}"; a negative gain stores 0.
std::string cmd_bus_gain(const std::string& bus, float volume, TrackContext& engine);

// Routes a track or pattern to the bus (created first, whatever follows) and
// rebuilds each routed track's bus chain.
asio::awaitable<std::string> cmd_bus_route(std::string name, std::string bus, TrackContextHandle engine);

// Appends an effect template (kind and the whole request) to the bus and
// rebuilds its tracks' chains. The effect is built once at 48000 Hz first:
// one that cannot be built answers the factory's text and nothing is stored.
asio::awaitable<std::string> cmd_bus_effect(Command command, std::string bus, std::string kind,
                                            TrackContextHandle engine);

// Empties the bus's templates and its tracks' bus chains.
asio::awaitable<std::string> cmd_bus_effect_clear(std::string bus, TrackContextHandle engine);

// Sets or clears the bus's parent. The upward walk from the parent and the
// store run under the bus map's write lock; reaching the bus, or a bus the
// walk already passed, answers "Error: bus graph would create a cycle".
std::string cmd_bus_parent(const std::string& bus, const std::optional<std::string>& parent, TrackContext& engine);

}  // namespace velmora

#pragma once
// Stopping tracks: by name, by '*' pattern or all of them, with a fade or
// softly, and the stop of whatever stands in the way of a new start.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "engine/tracks/track_context.hpp"

namespace velmora {

// Stops the named tracks (exact name or '*' pattern; "all" and the empty
// name stop every track). A normal stop fades over `fadeout` seconds (at
// once without a positive fade) and removes the tracks after the fade; a
// soft stop frees the names at once and lets the tracks play out.
asio::awaitable<std::string> cmd_stop(std::string name, float fadeout, bool soft, TrackContextHandle engine);

// The same with the name matched exactly or as a pattern only (no "all").
asio::awaitable<std::string> stop_tracks_by_rule(std::string name, float fadeout, bool soft, TrackContextHandle engine);

// Removal after a normal stop: waits fadeout + 0.1 s, then stops and removes
// each listed track that still carries its instance id.
asio::awaitable<void> soft_stop_task(std::vector<std::pair<std::string, std::uint64_t>> list, float fadeout,
                                     TrackContextHandle engine);

// The removal delay: fadeout + 0.1 s, fadeout counting as 0 unless positive,
// capped by the saturating conversion.
std::chrono::nanoseconds removal_delay(float fadeout);

// With a fade time that is 0 or more and a track in the way (exact, or for a
// name with '*' any name beginning with its prefix), runs a normal stop.
asio::awaitable<void> stop_existing_tracks(TrackContextHandle engine, std::string name, std::optional<float> fadeout);

}  // namespace velmora

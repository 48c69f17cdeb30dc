#pragma once
// Stepping a track aside: the track leaves its name for a new start and
// lives on under a free name ("{name}{infix}{unix millis}", or with the first
// free suffix _1, _2, ... when that is taken), fading to silence from the
// gain it has now. Crossfades and rapid take-overs step aside this way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tracks/timed_ramp.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_millis_now();

// The free name a track under `name` steps aside to.
std::string step_aside_name(const TrackMap& map, const std::string& name, std::string_view infix,
                            std::uint64_t unix_millis);

// The track's volume set to the gain it has at `now`, and a fade from there
// to silence over `seconds`.
void fade_to_silence(const Track& t, Instant now, float seconds, RampCurve curve = RampCurve::Unset);

// Moves the entry under `name` (when given, only that instance) to its free
// name and renames its cells; the new name, or none when there was no such
// entry. The caller holds the map's write lock.
std::optional<std::string> step_aside(TrackMap& map, const std::string& name, std::string_view infix,
                                      std::uint64_t unix_millis, std::optional<std::uint64_t> instance_id = std::nullopt);

}  // namespace velmora

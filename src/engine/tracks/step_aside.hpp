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

// The infix of a track stepped aside by a crossfade or a new start:
// "{name}__old_{unix millis}".
inline constexpr std::string_view kOldInfix = "__old_";

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_millis_now();

// The free name a track under `name` steps aside to.
std::string step_aside_name(const TrackMap& map, const std::string& name, std::string_view infix,
                            std::uint64_t unix_millis);

// The free old-track name of `name`: step_aside_name with kOldInfix.
std::string old_track_name(const TrackMap& map, const std::string& name, std::uint64_t unix_millis);

// The track's volume set to the gain it has at `now`, and a fade from there
// to silence over `seconds`.
void fade_to_silence(const Track& t, Instant now, float seconds, RampCurve curve = RampCurve::Unset);

// Moves the entry under `name` (when given, only that instance) to its free
// name and renames its cells; the new name, or none when there was no such
// entry. The caller holds the map's write lock.
std::optional<std::string> step_aside(TrackMap& map, const std::string& name, std::string_view infix,
                                      std::uint64_t unix_millis,
                                      std::optional<std::uint64_t> instance_id = std::nullopt);

// A new start's claim on `name`: a track there that a normal stop has
// already stopped (silenced, or fading out) steps aside under its old-track
// name and gives the name up; its new name, or none when nothing stepped
// aside.
std::optional<std::string> free_name_of_stopped_track(RwCell<TrackMap>& tracks, const std::string& name);

}  // namespace velmora

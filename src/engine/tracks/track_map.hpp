#pragma once
// The engine's track map: instance ids, removal and the read-only walks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cell.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

struct TrackContext;

// The next instance id of the engine's counter (ids only grow; the first is 1).
std::uint64_t next_instance_id(RwCell<std::uint64_t>& counter);

// True while `map` holds `name` with that instance id.
bool same_instance(const TrackMap& map, const std::string& name, std::uint64_t instance_id);

// Removes the entry of that exact name, raises the stop flag of its sink and
// of every extra sink. Nothing happens for a name not in the map. Never waits.
void remove_and_stop_track(RwCell<TrackMap>& tracks, const std::string& name);
void remove_and_stop_track(TrackContext& engine, const std::string& name);

// A copy of the track under exactly that name, if any.
std::optional<Track> find_track(const RwCell<TrackMap>& tracks, const std::string& name);
std::optional<Track> find_track(TrackContext& engine, const std::string& name);

// The first track whose bus has exactly that name.
std::optional<Track> find_track_on_bus(const RwCell<TrackMap>& tracks, const std::string& bus_name);
// The first track routed to a bus whose `name` cell the pattern accepts.
std::optional<Track> find_track_matching(const RwCell<TrackMap>& tracks, const std::optional<std::string>& pattern);
// The first name of `names` (list order) that is a key of `map`, with that
// track's instance id. The caller holds the map's read lock.
std::optional<std::pair<std::string, std::uint64_t>> find_first_named_track(const std::vector<std::string>& names,
                                                                            const TrackMap& map);
// The first (track, bus) pair whose track name the pattern accepts and is in
// the map: a copy of the track and the bus of that name, got or created after
// the map lock is released.
std::optional<std::pair<Track, std::shared_ptr<Bus>>> resolve_preset_targets(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::optional<std::string>& pattern,
    TrackContext& engine);
// The key of the first track tied to exactly `parent` with `cascade` set. The
// caller holds the map's read lock.
std::optional<std::string> find_track_id_by_source(const std::string& parent, const TrackMap& map);

}  // namespace velmora

#pragma once
// Choosing the tracks a command acts on. The caller holds the track map's
// lock (read, or write when it removes) for as long as it uses the result.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

struct TrackTargets {
  // The name was a pattern (or, for the pause family, "all"/empty).
  bool pattern = false;
  // Name and track of each target, in the map's order.
  std::vector<std::pair<std::string, const Track*>> tracks;
};

// A name holding '*' selects every track whose name begins with the name
// without its '*'s; any other name (the empty one included) selects the track
// of exactly that name, if any.
TrackTargets select_targets(const TrackMap& map, const std::string& name);

// As select_targets, but "all" and the empty name select every track.
TrackTargets select_targets_or_all(const TrackMap& map, const std::string& name);

// The target rule's failure replies: "Error: '{}' not found" for an exact
// name, "Error: no tracks match '{}'" for a pattern.
std::string targets_error(const TrackTargets& targets, const std::string& name);

}  // namespace velmora

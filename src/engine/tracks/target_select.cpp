/*
 * Turns a name or '*' pattern into pointers to the matching map entries. The pattern flag set on
 * the way decides which error text targets_error gives.
 */
#include "engine/tracks/target_select.hpp"

namespace velmora {

namespace {
TrackTargets select_prefix(const TrackMap& map, std::string_view prefix) {
  TrackTargets out;
  out.pattern = true;
  for (const auto& [n, t] : map)
    if (n.compare(0, prefix.size(), prefix) == 0) out.tracks.emplace_back(n, &t);
  return out;
}
}  // namespace

TrackTargets select_targets(const TrackMap& map, const std::string& name) {
  if (name.find('*') != std::string::npos) return select_prefix(map, pattern_prefix(name));
  TrackTargets out;
  if (auto it = map.find(name); it != map.end()) out.tracks.emplace_back(it->first, &it->second);
  return out;
}

TrackTargets select_targets_or_all(const TrackMap& map, const std::string& name) {
  // The empty prefix matches every name. The result counts as a pattern, so with no tracks the
  // error reads "no tracks match".
  if (name.empty() || name == "all") return select_prefix(map, "");
  return select_targets(map, name);
}

std::string targets_error(const TrackTargets& targets, const std::string& name) {
  if (targets.pattern) return "Error: no tracks match '" + name + "'";
  return "Error: '" + name + "' not found";
}

}  // namespace velmora

/*
 * Looks a track up by name inside the track map's read callback and returns its metadata as JSON
 * text.
 */
#include "engine/tracks/vwav_meta.hpp"

#include "engine/loading/vwav/metadata.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Failures come back in the same string: most start with "Error: ", but a track without metadata
// gives plain "No VWAV metadata".
std::string cmd_vwav_meta(const std::string& name, TrackContext& engine) {
  if (name.empty()) return "Error: vwav_meta requires a track name";
  return engine.tracks.track_map.read([&](const TrackMap& m) -> std::string {
    auto it = m.find(name);
    if (it == m.end()) return "Error: track '" + name + "' not found";
    if (!it->second.metadata) return "No VWAV metadata";
    auto json = vwav_metadata_to_json(*it->second.metadata);
    if (!json.ok()) return "Error: failed to serialize metadata: " + json.error();
    return std::move(json.value());
  });
}

}  // namespace velmora

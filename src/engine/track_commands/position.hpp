#pragma once
// A track's place in space and spatial settings, and the listener.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/tracks/track_context.hpp"

namespace velmora {

// How a track is placed; Unset means "leave as it is" and is never stored.
// The values are those of the track's `spatial_mode` cell.
enum class SpatialMode : std::uint8_t { Plain = 0, Binaural = 1, Unset = 2 };

// The optional settings of one "spatial" request.
struct SpatialUpdate {
  SpatialMode mode = SpatialMode::Unset;
  std::optional<float> occlusion;       // clamped to 0..1 when stored
  std::optional<float> air_absorption;  // clamped to 0..1 when stored
  std::optional<float> x, y, z;
};

// Applies one request's settings to one track.
void spatial_update_track(const SpatialUpdate& update, const Track& track);

std::string cmd_pos(const std::string& name, float x, float y, float z, TrackContext& engine);
std::string cmd_spatial(const std::string& name, const SpatialUpdate& update, TrackContext& engine);

struct ListenerUpdate {
  std::optional<float> x, y, z;
  std::optional<float> yaw, pitch;  // degrees
};
std::string cmd_listener(const ListenerUpdate& update, TrackContext& engine);

}  // namespace velmora

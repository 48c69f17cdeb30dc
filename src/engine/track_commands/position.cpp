/*
 * Writes positions and spatial settings into the cells of the selected tracks, and the listener's
 * position and direction into the engine's own cells. The track commands select and store under
 * one read of the track map, and an absent optional setting leaves its cell as it was. The
 * listener's direction is kept as a vector, so yaw and pitch are converted on the way in.
 */
#include "engine/track_commands/position.hpp"

#include <algorithm>
#include <cmath>

#include "base/float_text.hpp"
#include "engine/tracks/target_select.hpp"

namespace velmora {

namespace {

// NaN-safe: a NaN stores as 0.
float clamp01(float v) { return v > 0.0f ? std::min(1.0f, v) : 0.0f; }

constexpr float kRadToDeg = 57.29578f;
constexpr float kDegToRad = 0.017453292f;

}  // namespace

void spatial_update_track(const SpatialUpdate& u, const Track& t) {
  if (u.mode != SpatialMode::Unset) t.spatial_mode->store(static_cast<std::uint8_t>(u.mode));
  if (u.occlusion) t.occlusion->store(clamp01(*u.occlusion));
  if (u.air_absorption) t.air_absorption->store(clamp01(*u.air_absorption));
  if (u.x || u.y || u.z) {
    // One step among writers: no concurrent position change is lost.
    t.position->update([&](Vec3& p) {
      if (u.x) p[0] = *u.x;
      if (u.y) p[1] = *u.y;
      if (u.z) p[2] = *u.z;
    });
  }
}

std::string cmd_pos(const std::string& name, float x, float y, float z, TrackContext& engine) {
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    for (const auto& entry : targets.tracks) entry.second->position->store(Vec3{x, y, z});
    if (targets.pattern) return "OK: updated position for " + std::to_string(targets.tracks.size()) + " track(s)";
    return "OK: '" + name + "' position set";
  });
}

std::string cmd_spatial(const std::string& name, const SpatialUpdate& update, TrackContext& engine) {
  if (name.empty()) return "Error: spatial requires a track name";
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    for (const auto& entry : targets.tracks) spatial_update_track(update, *entry.second);
    if (targets.pattern) return "OK: spatial updated for " + std::to_string(targets.tracks.size()) + " track(s)";
    return "OK: spatial updated";
  });
}

std::string cmd_listener(const ListenerUpdate& u, TrackContext& engine) {
  // A position is stored only when all three coordinates are given; with fewer, the old one stays
  // and is what the reply shows.
  if (u.x && u.y && u.z) engine.dsp.listener_pos->store(Vec3{*u.x, *u.y, *u.z});
  if (u.yaw || u.pitch) {
    const Vec3 f = engine.dsp.listener_forward->load();
    // An angle not given is recovered from the stored vector, so that changing one keeps the
    // other. From (0, 0, 1), a yaw of 90 alone finds pitch 0 and stores about (1, 0, 0).
    const float yaw = u.yaw ? *u.yaw : std::atan2(f[0], f[2]) * kRadToDeg;
    const float pitch = u.pitch ? *u.pitch : std::atan2(f[1], std::sqrt(f[2] * f[2] + f[0] * f[0])) * kRadToDeg;
    const float yr = yaw * kDegToRad;
    const float pr = pitch * kDegToRad;
    // The result has unit length: yaw 0 with pitch 0 faces +z, and a positive pitch up to 90
    // raises y.
    engine.dsp.listener_forward->store(Vec3{std::sin(yr) * std::cos(pr), std::sin(pr), std::cos(yr) * std::cos(pr)});
  }
  // Both cells are read back for the reply, so a request without any fields simply reports the
  // listener.
  const Vec3 p = engine.dsp.listener_pos->load();
  const Vec3 f = engine.dsp.listener_forward->load();
  auto f3 = [](float v) { return fixed_decimal_text(v, 3); };
  return "OK: listener pos=(" + f3(p[0]) + "," + f3(p[1]) + "," + f3(p[2]) + ") forward=(" + f3(f[0]) + "," + f3(f[1]) +
         "," + f3(f[2]) + ")";
}

}  // namespace velmora

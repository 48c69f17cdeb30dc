/*
 * Moves a track from its name to a free one inside the map, and starts fades to silence. The check
 * for a free name, the erase and the insert rely on one write lock held throughout, which
 * free_name_of_stopped_track takes itself and step_aside expects from its caller. The fade is a
 * separate call.
 */
#include "engine/tracks/step_aside.hpp"

#include "engine/tracks/control_task.hpp"

namespace velmora {

std::uint64_t unix_millis_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string step_aside_name(const TrackMap& map, const std::string& name, std::string_view infix,
                            std::uint64_t unix_millis) {
  // "rain" at 1000 ms with the infix "__old_" gives "rain__old_1000", then "rain__old_1000_1" if
  // that is taken.
  const std::string first = name + std::string(infix) + std::to_string(unix_millis);
  if (map.count(first) == 0) return first;
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = first + "_" + std::to_string(n);
    if (map.count(candidate) == 0) return candidate;
  }
}

std::string old_track_name(const TrackMap& map, const std::string& name, std::uint64_t unix_millis) {
  return step_aside_name(map, name, kOldInfix, unix_millis);
}

void fade_to_silence(const Track& t, Instant now, float seconds, RampCurve curve) {
  // The gain is read before the volume and fade cells change, because it is the starting point of
  // both.
  const float current = current_fade_gain(t, now);
  t.volume->set(current);
  TimedRamp fade;
  fade.start = now;
  fade.from = current;
  fade.to = 0.0f;
  fade.seconds = seconds;
  fade.curve = static_cast<std::uint8_t>(curve);
  t.volume_fade->set(fade);
}

std::optional<std::string> step_aside(TrackMap& map, const std::string& name, std::string_view infix,
                                      std::uint64_t unix_millis, std::optional<std::uint64_t> instance_id) {
  auto it = map.find(name);
  if (it == map.end() || (instance_id && it->second.instance_id != *instance_id)) return std::nullopt;
  Track moved = std::move(it->second);
  // The erase ends the entry's key, yet `name` is read again below, so `name` must not be a
  // reference to that key.
  map.erase(it);
  std::string new_name = step_aside_name(map, name, infix, unix_millis);
  moved.name->set(new_name);
  moved.name_copy->set(new_name);
  map.emplace(new_name, std::move(moved));
  return new_name;
}

std::optional<std::string> free_name_of_stopped_track(RwCell<TrackMap>& tracks, const std::string& name) {
  return tracks.write([&](TrackMap& m) -> std::optional<std::string> {
    auto it = m.find(name);
    // A track that is not stopping keeps its name.
    if (it == m.end() || !it->second.stopping->load()) return std::nullopt;
    return step_aside(m, name, kOldInfix, unix_millis_now());
  });
}

}  // namespace velmora

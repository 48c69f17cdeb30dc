/*
 * Looks up, routes and removes tracks in the shared map. The overloads that take the map's cell
 * lock it for the length of one walk and hand back copies, so a result can be used after the lock
 * is gone but may by then describe a track that has left the map. The functions that take a plain
 * TrackMap rely on the caller's lock. Instance ids tell apart two tracks that held the same name
 * one after the other.
 */
#include "engine/tracks/track_map.hpp"

#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Copies the shared pointer while the read guard is held, so the bus stays alive for the caller
// even if the track is rerouted meanwhile.
std::shared_ptr<Bus> Track::routed_bus() const {
  auto g = bus->read();
  return g ? *g : nullptr;
}

// A null bus clears the cell instead of publishing a null pointer, so that `present()` means the
// track really has a bus.
void Track::route_to(std::shared_ptr<Bus> b) const {
  if (b)
    bus->publish(std::make_unique<std::shared_ptr<Bus>>(std::move(b)));
  else
    bus->clear();
}

std::uint64_t next_instance_id(RwCell<std::uint64_t>& counter) {
  // The increment and the read happen under one write lock, so two starts cannot draw the same id.
  return counter.write([](std::uint64_t& v) { return ++v; });
}

// If a caller remembers id 7 and the name has since been taken by a track with id 8, this is
// false, and the caller knows its own track is gone.
bool same_instance(const TrackMap& map, const std::string& name, std::uint64_t instance_id) {
  auto it = map.find(name);
  return it != map.end() && it->second.instance_id == instance_id;
}

void remove_and_stop_track(RwCell<TrackMap>& tracks, const std::string& name) {
  tracks.write([&](TrackMap& m) {
    auto it = m.find(name);
    if (it == m.end()) return;
    // Moved out first because erasing destroys the map's entry, and its sinks are still needed for
    // the stop calls.
    Track t = std::move(it->second);
    m.erase(it);
    if (t.sink) t.sink->stop();
    t.extra_sinks->read([](const std::vector<std::shared_ptr<audio::Sink>>& sinks) {
      for (const auto& s : sinks)
        if (s) s->stop();
    });
  });
}

void remove_and_stop_track(TrackContext& engine, const std::string& name) {
  remove_and_stop_track(engine.tracks.track_map, name);
}

std::optional<Track> find_track(const RwCell<TrackMap>& tracks, const std::string& name) {
  return tracks.read([&](const TrackMap& m) -> std::optional<Track> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<Track> find_track(TrackContext& engine, const std::string& name) {
  return find_track(engine.tracks.track_map, name);
}

std::optional<Track> find_track_on_bus(const RwCell<TrackMap>& tracks, const std::string& bus_name) {
  return tracks.read([&](const TrackMap& m) -> std::optional<Track> {
    for (const auto& [key, t] : m) {
      auto b = t.routed_bus();
      if (b && b->name == bus_name) return t;
    }
    return std::nullopt;
  });
}

std::optional<Track> find_track_matching(const RwCell<TrackMap>& tracks, const std::optional<std::string>& pattern) {
  return tracks.read([&](const TrackMap& m) -> std::optional<Track> {
    // The walk follows the map's own order, so that order decides which track wins when several
    // match.
    for (const auto& [key, t] : m) {
      if (!t.bus->present()) continue;
      // Tests the name cell, not the map key.
      if (name_matches_pattern(t.name->get(), pattern)) return t;
    }
    return std::nullopt;
  });
}

std::optional<std::pair<std::string, std::uint64_t>> find_first_named_track(const std::vector<std::string>& names,
                                                                            const TrackMap& map) {
  if (map.empty()) return std::nullopt;
  for (const auto& n : names) {
    auto it = map.find(n);
    if (it != map.end()) return std::make_pair(n, it->second.instance_id);
  }
  return std::nullopt;
}

std::optional<std::pair<Track, std::shared_ptr<Bus>>> resolve_preset_targets(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::optional<std::string>& pattern,
    TrackContext& engine) {
  // The order of the pairs decides, not the map's. With pairs (a, x) and (b, y) and only b in the
  // map, the result is b with bus y; when nothing matches, no bus is created.
  auto hit = engine.tracks.track_map.read([&](const TrackMap& m) -> std::optional<std::pair<Track, std::string>> {
    for (const auto& [track_name, bus_name] : pairs) {
      if (!name_matches_pattern(track_name, pattern)) continue;
      auto it = m.find(track_name);
      if (it != m.end()) return std::make_pair(it->second, bus_name);
    }
    return std::nullopt;
  });
  if (!hit) return std::nullopt;
  auto b = get_or_create_bus(engine.dsp.bus_map, hit->second);
  return std::make_pair(std::move(hit->first), std::move(b));
}

std::optional<std::string> find_track_id_by_source(const std::string& parent, const TrackMap& map) {
  for (const auto& [key, t] : map) {
    const bool match =
        t.tie->read([&](const std::optional<TieLink>& tie) { return tie && tie->cascade && tie->parent == parent; });
    if (match) return key;
  }
  return std::nullopt;
}

}  // namespace velmora

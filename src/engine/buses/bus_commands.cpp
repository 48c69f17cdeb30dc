/*
 * Changes buses and the routing of tracks to them. A bus keeps its effects as templates, so after
 * a change of routing or templates the affected tracks' chains are rebuilt one by one through
 * apply_bus_effects; gain and parent changes rebuild nothing. Gain, route, effect and parent
 * create a missing bus, while clearing effects only looks it up. Templates are stored before the
 * rebuild starts, since the rebuild is what brings them to the tracks.
 */
#include "engine/buses/bus_commands.hpp"

#include <set>
#include <utility>
#include <vector>

#include "base/float_text.hpp"
#include "engine/effects/effect_factory.hpp"
#include "engine/effects/track_chains.hpp"
#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

namespace {

constexpr const char* kNoBusName = "Error: bus name is required";
// The rate a bus effect is tried at before its template is stored.
constexpr std::uint32_t kTrialRate = 48000;

asio::awaitable<void> rebuild_bus_tracks(TrackContextHandle engine, std::string bus) {
  // A snapshot, so the track map's lock is not held while the loop below suspends. A track routed
  // to the bus after this point is not visited by this loop.
  std::vector<Track> tracks = tracks_on_bus(*engine, bus);
  for (Track& t : tracks) {
    TrackContextHandle e = engine;
    Track copy = t;
    Result<void> r = co_await apply_bus_effects(std::move(e), std::move(copy));
    (void)r;  // a template that cannot be built leaves that track's chain as it was
  }
}

}  // namespace

std::vector<Track> tracks_on_bus(TrackContext& engine, const std::string& bus) {
  return engine.tracks.track_map.read([&](const TrackMap& m) {
    std::vector<Track> out;
    for (const auto& [n, t] : m) {
      // Null for a track without a bus. The match is by name, not by Bus object.
      std::shared_ptr<Bus> b = t.routed_bus();
      if (b && b->name == bus) out.push_back(t);
    }
    return out;
  });
}

std::string cmd_bus_gain(const std::string& bus, float volume, TrackContext& engine) {
  if (bus.empty()) return kNoBusName;
  std::shared_ptr<Bus> b = get_or_create_bus(engine.dsp.bus_map, bus);
  b->set_gain(volume);
  // The gain is read back from the bus, so the reply shows what was stored: a request for -0.5
  // answers 0.00.
  return "OK: bus '" + bus + "' gain set to " + fixed_decimal_text(b->gain(), 2);
}

asio::awaitable<std::string> cmd_bus_route(std::string name, std::string bus, TrackContextHandle engine) {
  if (bus.empty()) co_return std::string(kNoBusName);
  std::shared_ptr<Bus> b = get_or_create_bus(engine->dsp.bus_map, bus);
  // A '*' anywhere in the name selects the pattern branch. With the prefix "drum", "drum1" and
  // "drums" match and "kick" does not; an empty prefix matches every track.
  if (name.find('*') != std::string::npos) {
    const std::string prefix = pattern_prefix(name);
    std::vector<std::string> names = engine->tracks.track_map.read([&](const TrackMap& m) {
      std::vector<std::string> v;
      for (const auto& [n, t] : m)
        if (n.compare(0, prefix.size(), prefix) == 0) v.push_back(n);
      return v;
    });
    if (names.empty()) co_return "Error: no tracks match '" + name + "'";
    for (const std::string& n : names) {
      std::optional<Track> t = find_track(*engine, n);
      // The names were collected under a lock that is long released, and each rebuild can suspend,
      // so a track may have gone by its turn.
      if (!t) continue;
      t->route_to(b);
      TrackContextHandle e = engine;
      Track copy = *t;
      Result<void> r = co_await apply_bus_effects(std::move(e), std::move(copy));
      (void)r;  // the track stays routed with the chain it had
    }
    co_return "OK: routed " + std::to_string(names.size()) + " track(s) to bus '" + bus + "'";
  }
  std::optional<Track> t = find_track(*engine, name);
  if (!t) co_return "Error: '" + name + "' not found";
  t->route_to(b);
  TrackContextHandle e = engine;
  Track copy = *t;
  // The route is already set at this point, so an error reply here concerns the chain alone. The
  // pattern branch carries on past such a failure instead, so that one track does not hold up the
  // rest.
  Result<void> r = co_await apply_bus_effects(std::move(e), std::move(copy));
  if (!r) co_return "Error applying bus effects: " + r.error();
  co_return "OK: '" + name + "' routed to bus '" + bus + "'";
}

asio::awaitable<std::string> cmd_bus_effect(Command command, std::string bus, std::string kind,
                                            TrackContextHandle engine) {
  if (bus.empty()) co_return std::string(kNoBusName);
  if (kind.empty()) co_return std::string("Error: effect type required");
  {
    TrackContextHandle e = engine;
    std::string trial_kind = kind;
    Command trial_params = command;
    // Only the trial's success matters; the built effect is dropped at the end of the block. It
    // runs before the bus is looked up, so a refused effect does not create a bus either.
    EffectResult trial =
        co_await create_effect(std::move(e), std::move(trial_kind), std::move(trial_params), kTrialRate);
    if (!trial) co_return trial.error();
  }
  std::shared_ptr<Bus> b = get_or_create_bus(engine->dsp.bus_map, bus);
  b->effects.write([&](std::vector<BusEffectTemplate>& list) { list.push_back(BusEffectTemplate{kind, command}); });
  {
    TrackContextHandle e = engine;
    std::string name = bus;
    co_await rebuild_bus_tracks(std::move(e), std::move(name));
  }
  co_return "OK: bus '" + bus + "' effect '" + kind + "' added";
}

asio::awaitable<std::string> cmd_bus_effect_clear(std::string bus, TrackContextHandle engine) {
  if (bus.empty()) co_return std::string(kNoBusName);
  std::shared_ptr<Bus> b = engine->dsp.bus_map.read([&](const BusMap& m) -> std::shared_ptr<Bus> {
    auto it = m.find(bus);
    return it == m.end() ? nullptr : it->second;
  });
  if (!b) co_return std::string("Error: bus not found");
  b->effects.write([](std::vector<BusEffectTemplate>& list) { list.clear(); });
  {
    TrackContextHandle e = engine;
    std::string name = bus;
    co_await rebuild_bus_tracks(std::move(e), std::move(name));
  }
  co_return std::string("OK: bus effects cleared");
}

std::string cmd_bus_parent(const std::string& bus, const std::optional<std::string>& parent, TrackContext& engine) {
  if (bus.empty()) return kNoBusName;
  if (parent && *parent == bus) return "Error: bus cannot parent itself";
  // Check and store share one write lock. With two separate locks, "a under b" and "b under a"
  // could each pass the check at the same time and together close a loop.
  return engine.dsp.bus_map.write([&](BusMap& m) -> std::string {
    // This reference is used again after the insertion of the parent below, so BusMap must be a
    // container whose references survive an insert.
    auto& self = m[bus];
    if (!self) self = std::make_shared<Bus>(bus);
    if (!parent) {
      self->parent.set(std::nullopt);
      return "OK: bus '" + bus + "' parent set to none";
    }
    // Upward from the parent: reaching the bus would close a loop; a bus met
    // twice means the links already loop (a preset sets them unchecked).
    std::set<std::string> visited;
    // With music already under master, putting master under music visits music, then reaches
    // master and is refused. Putting sfx under music visits music and master, finds no further
    // parent and is stored.
    std::optional<std::string> at = *parent;
    while (at) {
      if (*at == bus || !visited.insert(*at).second) return "Error: bus graph would create a cycle";
      auto it = m.find(*at);
      // A name without a bus has no parent to follow, so the chain ends here without a loop.
      if (it == m.end() || !it->second) break;
      at = it->second->parent.get();
    }
    // Links are stored as names, so a parent that does not exist yet is made here to give the name
    // a bus to lead to.
    auto& up = m[*parent];
    if (!up) up = std::make_shared<Bus>(*parent);
    self->parent.set(*parent);
    return "OK: bus '" + bus + "' parent set to " + *parent;
  });
}

}  // namespace velmora

/*
 * Applies a preset to the running engine and writes the engine's layout back to a file. Applying
 * goes in a fixed order: buses with their effects, then parent links, then track routes with a
 * rebuild of each routed track's chain. Later steps look up buses by name, so the buses must exist
 * first. A morph follows the same order but hands the gains to a detached ramp, while all else
 * switches at once. Saving copies the state under the map locks and does the encoding and writing
 * afterwards.
 */
#include "engine/scenes/presets.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include "base/file_text.hpp"
#include "base/float_text.hpp"
#include "base/replace_file.hpp"
#include "base/runtime.hpp"
#include "engine/protocol/command_writer.hpp"
#include "engine/tracks/name_pattern.hpp"

namespace velmora {

namespace {

// Used for reading and parsing presets; with no pool the work runs inline on the calling thread.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(TrackContext& e, F work) {
  if (!e.services.blocking_pool) co_return work();
  std::invoke_result_t<F> got = co_await run_blocking(*e.services.blocking_pool, std::move(work));
  co_return got;
}

// A file write, apart from loads.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_write_pool(TrackContext& e, F work) {
  const std::shared_ptr<BlockingPool>& pool = e.services.writes();
  if (!pool) co_return work();
  std::invoke_result_t<F> got = co_await run_blocking(*pool, std::move(work));
  co_return got;
}

// Rebuilds the track's bus chain; a failure leaves its chain as it was.
asio::awaitable<void> rebuild_bus_chain(TrackContextHandle e, Track t) {
  Result<void> r = co_await e->hooks.apply_bus_effects(e, std::move(t));
  (void)r;
}

// Returns a copy taken under the read lock, so callers can await a chain rebuild without holding
// the map.
std::optional<Track> track_named(TrackContext& e, const std::string& name) {
  return e.tracks.track_map.read([&](const TrackMap& m) -> std::optional<Track> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

// True when making `parent` the parent of `bus` would close a cycle: the walk
// up from `parent` by name meets `bus`.
bool closes_cycle(const BusMap& m, const std::string& bus, const std::string& parent) {
  // With b's parent already a, making b the parent of a walks b, then a, and reports a cycle. A
  // bus named as its own parent is caught on the first step.
  std::set<std::string> visited;
  std::string at = parent;
  for (;;) {
    if (at == bus) return true;
    if (!visited.insert(at).second) return false;  // an older loop that does not pass through `bus`
    auto it = m.find(at);
    // A parent name with no bus in the map ends the walk, so such a link is accepted.
    if (it == m.end()) return false;
    auto up = it->second->parent.get();
    if (!up) return false;
    at = *up;
  }
}

// Each warning goes on a line of its own, leaving the first line of the reply unchanged.
std::string with_warnings(std::string reply, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) reply += "\n" + w;
  return reply;
}

asio::awaitable<Result<Preset>> read_preset(TrackContext& e, std::string file) {
  auto work = [file]() -> Result<Preset> {
    auto text = read_whole_text(file);
    if (!text) return err("Error reading preset: " + text.error());
    auto p = parse_preset(*text);
    if (!p) return err("Error parsing preset: " + p.error());
    return std::move(*p);
  };
  Result<Preset> got = co_await on_pool(e, std::move(work));
  co_return got;
}

}  // namespace

// targets[i] must be the bus of buses[i], so both lists need the same length and order. Links are
// set one by one and each check sees those before it: if neither bus had a parent, a file giving a
// the parent b and then b the parent a sets the first and skips the second.
std::vector<std::string> apply_preset_parents(TrackContext& engine, const std::vector<PresetBus>& buses,
                                              const std::vector<std::shared_ptr<Bus>>& targets) {
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < buses.size(); ++i) {
    const PresetBus& pb = buses[i];
    const auto& bus = targets[i];
    // Clearing a link cannot close a cycle, so no walk is needed.
    if (!pb.parent) {
      bus->parent.set(std::nullopt);
      continue;
    }
    // The walk and the write under the map's lock, so no other parent write
    // through this road slips in between.
    const bool skipped = engine.dsp.bus_map.write([&](BusMap& m) {
      if (closes_cycle(m, pb.name, *pb.parent)) return true;
      bus->parent.set(*pb.parent);
      return false;
    });
    if (skipped)
      warnings.push_back("Warning: parent '" + *pb.parent + "' of bus '" + pb.name +
                         "' skipped: it would close a cycle");
  }
  return warnings;
}

// The pattern narrows only the routes and the final rebuild; buses, effects and parents of the
// whole preset are applied whatever it is.
asio::awaitable<std::string> apply_preset(Preset preset, std::optional<std::string> pattern,
                                          TrackContextHandle engine) {
  TrackContext& e = *engine;
  std::vector<std::shared_ptr<Bus>> targets;
  // All buses are created before any parent is set, so the cycle walk can follow links through
  // buses that are new in this preset.
  for (const PresetBus& pb : preset.buses) {
    auto bus = get_or_create_bus(e.dsp.bus_map, pb.name);
    bus->store_gain(pb.gain);
    bus->effects.set(pb.effects);
    targets.push_back(std::move(bus));
  }
  const std::vector<std::string> warnings = apply_preset_parents(e, preset.buses, targets);
  targets.clear();

  std::vector<std::pair<Track, std::shared_ptr<Bus>>> routed;
  for (const PresetRoute& r : preset.routes) {
    if (!name_matches_pattern(r.track, pattern)) continue;
    // A route for a track that is not present is dropped before the bus lookup, so it does not
    // create a bus by itself.
    auto t = track_named(e, r.track);
    if (!t) continue;
    routed.emplace_back(std::move(*t), get_or_create_bus(e.dsp.bus_map, r.bus));
  }
  for (auto& entry : routed) {
    entry.first.route_to(entry.second);
    Track routed_track = entry.first;
    co_await rebuild_bus_chain(engine, routed_track);
  }
  routed.clear();

  // Tracks that were on a bus before the preset, and are not in its routes, also need new chains
  // because the effects of their bus may have changed. They are copied out first so that the
  // awaits run without the map's lock.
  std::vector<Track> refresh = e.tracks.track_map.read([&](const TrackMap& m) {
    std::vector<Track> out;
    for (const auto& [key, t] : m) {
      auto b = t.routed_bus();
      if (b && name_matches_pattern(t.name->get(), pattern)) out.push_back(t);
    }
    return out;
  });
  for (const Track& t : refresh) {
    Track refreshed = t;
    co_await rebuild_bus_chain(engine, refreshed);
  }
  co_return with_warnings("OK: preset applied", warnings);
}

asio::awaitable<std::string> cmd_load_preset(std::string file, TrackContextHandle engine) {
  if (file.empty()) co_return "Error: file path required";
  Result<Preset> p = co_await read_preset(*engine, file);
  if (!p) co_return p.error();
  std::string reply = co_await apply_preset(std::move(*p), std::nullopt, engine);
  co_return reply;
}

// An empty name means no pattern, which makes this the same as cmd_load_preset.
asio::awaitable<std::string> cmd_load_preset_tracks(std::string file, std::string name, TrackContextHandle engine) {
  if (file.empty()) co_return "Error: file path required";
  Result<Preset> p = co_await read_preset(*engine, file);
  if (!p) co_return p.error();
  std::optional<std::string> pattern;
  if (!name.empty()) pattern = name;
  std::string reply = co_await apply_preset(std::move(*p), pattern, engine);
  co_return reply;
}

// The track map is read inside the bus map's lock, so the buses and routes belong to one moment.
// Code that holds both locks must take them in this order, or the two could wait for each other.
Preset preset_snapshot(TrackContext& e) {
  Preset p;
  e.dsp.bus_map.read([&](const BusMap& buses) {
    for (const auto& [key, bus] : buses) {
      PresetBus pb;
      pb.gain = bus->gain();
      pb.effects = bus->effects.get();
      pb.name = bus->name;
      pb.parent = bus->parent.get();
      p.buses.push_back(std::move(pb));
    }
    e.tracks.track_map.read([&](const TrackMap& tracks) {
      for (const auto& [key, t] : tracks)
        if (auto b = t.routed_bus()) p.routes.push_back(PresetRoute{key, b->name});
    });
  });
  return p;
}

// Writes the JSON by hand with a fixed key order and indentation. Each value is written without a
// line end, and the caller adds the comma or newline that follows it.
std::string encode_preset(const Preset& preset) {
  JsonPrettyWriter w;
  std::string& o = w.out;
  auto text = [&](const std::string& s) { write_json_string(o, s); };
  // The key is copied without escaping, so it must be a plain literal; names from the engine go
  // through text instead.
  auto key = [&](std::size_t depth, const char* k) {
    w.write_indent(depth);
    o += '"';
    o += k;
    o += "\": ";
  };
  o += "{\n";
  key(1, "buses");
  if (preset.buses.empty())
    o += "[]";
  else {
    o += "[\n";
    for (std::size_t i = 0; i < preset.buses.size(); ++i) {
      const PresetBus& b = preset.buses[i];
      w.write_indent(2);
      o += "{\n";
      key(3, "name");
      text(b.name);
      o += ",\n";
      key(3, "gain");
      // JSON has no form for infinity or NaN, so such a gain becomes null.
      o += std::isfinite(b.gain) ? json_float32_text(b.gain) : "null";
      o += ",\n";
      key(3, "effects");
      if (b.effects.empty())
        o += "[]";
      else {
        o += "[\n";
        for (std::size_t k = 0; k < b.effects.size(); ++k) {
          w.write_indent(4);
          o += "{\n";
          key(5, "kind");
          text(b.effects[k].kind);
          o += ",\n";
          key(5, "params");
          // The nested writer takes its indentation from this field, so it is set to the depth of
          // the "params" key for each effect.
          w.depth = 5;
          serialize_command(b.effects[k].params, w);
          o += "\n";
          w.write_indent(4);
          o += k + 1 < b.effects.size() ? "},\n" : "}\n";
        }
        w.write_indent(3);
        o += "]";
      }
      o += ",\n";
      key(3, "parent");
      if (b.parent)
        text(*b.parent);
      else
        o += "null";
      o += "\n";
      w.write_indent(2);
      // JSON allows no comma after the last element, so only the earlier buses get one.
      o += i + 1 < preset.buses.size() ? "},\n" : "}\n";
    }
    w.write_indent(1);
    o += "]";
  }
  o += ",\n";
  key(1, "routes");
  if (preset.routes.empty())
    o += "[]";
  else {
    o += "[\n";
    for (std::size_t i = 0; i < preset.routes.size(); ++i) {
      w.write_indent(2);
      o += "{\n";
      key(3, "track");
      text(preset.routes[i].track);
      o += ",\n";
      key(3, "bus");
      text(preset.routes[i].bus);
      o += "\n";
      w.write_indent(2);
      o += i + 1 < preset.routes.size() ? "},\n" : "}\n";
    }
    w.write_indent(1);
    o += "]";
  }
  o += "\n}";
  return o;
}

asio::awaitable<std::string> cmd_save_preset(std::string file, TrackContextHandle engine) {
  if (file.empty()) co_return "Error: file path required";
  // The snapshot is taken before the job is queued, so changes made while the write waits do not
  // reach the file. The job owns its copy and needs no engine lock.
  Preset snapshot = preset_snapshot(*engine);
  auto work = [snapshot = std::move(snapshot), file]() -> std::string {
    const std::string text = encode_preset(snapshot);
    auto wrote = write_whole_text(file, text);
    if (!wrote) return write_failure_reply("Error writing preset: ", wrote.error());
    return "OK: preset saved to '" + file + "'";
  };
  std::string reply = co_await on_write_pool(*engine, std::move(work));
  co_return reply;
}

// Moves each gain in a straight line from its start to its target. Going from 1.0 to 0.0 over 2 s,
// at 0.5 s f is 0.25 and the stored gain is 0.75. The ramps hold shared ownership, so a bus stays
// alive until the ramp ends.
asio::awaitable<void> preset_morph_ramp(std::vector<BusGainRamp> ramps, float duration) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(ex);
  for (;;) {
    // Progress comes from the clock and not from a count of steps, so late timer wakeups make the
    // steps coarser but not the ramp longer.
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    const float secs = std::chrono::duration<float>(elapsed).count();
    float f = secs / duration;
    // Written as a negation so that NaN, as from 0/0, also counts as finished instead of looping
    // forever.
    if (!(f < 1.0f)) f = 1.0f;
    for (const auto& r : ramps) r.bus->store_gain((r.to - r.from) * f + r.from);
    // The test follows the store, so the gains for f = 1 are written before the loop ends.
    if (f >= 1.0f) break;
    timer.expires_after(std::chrono::milliseconds(15));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<std::string> cmd_preset_morph(std::string file, float duration, TrackContextHandle engine) {
  if (file.empty()) co_return "Error: file path required";
  TrackContext& e = *engine;
  if (!std::isfinite(duration)) {
    // Checked after the file exists and parses, before anything changes.
    Result<Preset> p = co_await read_preset(e, file);
    if (!p) co_return p.error();
    co_return "Error: invalid morph duration: " + float_description_text(duration);
  }
  // Zero and negative durations apply the preset at once, which also keeps the ramp's division
  // away from them.
  if (!(duration > 0.0f)) {
    std::string reply = co_await cmd_load_preset(file, engine);
    co_return reply;
  }
  Result<Preset> p = co_await read_preset(e, file);
  if (!p) co_return p.error();
  std::vector<BusGainRamp> ramps;
  std::vector<std::shared_ptr<Bus>> targets;
  for (const PresetBus& pb : p->buses) {
    auto bus = get_or_create_bus(e.dsp.bus_map, pb.name);
    // The current gain is the ramp's starting point and is not changed here; the target goes into
    // the ramp only. A bus created just now starts from the gain it was created with.
    const float from = bus->gain();
    bus->effects.set(pb.effects);
    targets.push_back(bus);
    ramps.push_back(BusGainRamp{bus, from, pb.gain});
  }
  const std::vector<std::string> warnings = apply_preset_parents(e, p->buses, targets);
  targets.clear();
  for (const PresetRoute& r : p->routes) {
    auto t = track_named(e, r.track);
    // The bus is only looked up, not created: a route to a bus that is in neither the engine nor
    // the preset is skipped.
    auto bus = e.dsp.bus_map.read([&](const BusMap& m) -> std::shared_ptr<Bus> {
      auto it = m.find(r.bus);
      return it == m.end() ? nullptr : it->second;
    });
    if (!t || !bus) continue;
    t->route_to(bus);
    Track routed_track = *t;
    co_await rebuild_bus_chain(engine, routed_track);
  }
  asio::any_io_executor ex = e.services.runtime ? e.services.runtime->next_executor() : e.services.executor;
  if (!ex) ex = co_await asio::this_coro::executor;
  // The ramp runs detached, so the reply announces its start and not its end.
  asio::co_spawn(ex, preset_morph_ramp(std::move(ramps), duration), asio::detached);
  co_return with_warnings(
      "OK: preset_morph started from current state -> '" + file + "' over " + fixed_decimal_text(duration, 2) + "s",
      warnings);
}

}  // namespace velmora

/*
 * Carries out the commands that add effects to and remove them from single tracks, name patterns
 * or the master. A track effect is built for its track and appended to that track's own chain. A
 * master effect is stored as a template, and every track's master chain is then rebuilt from the
 * shared list, so the list has to change before the rebuild starts. Names are tested for the
 * master first, then for a '*', and only then looked up as a track.
 */
#include "engine/effects/track_effects.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "engine/effects/effect_factory.hpp"
#include "engine/effects/track_chains.hpp"
#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

namespace {

// The rate a master effect is tried at before its template is stored.
constexpr std::uint32_t kTrialRate = 48000;

bool is_master(const std::string& name) { return ascii_iequals(name, "master"); }

// Copies the tracks out of the map so that the awaited rebuilds run after the read call has ended,
// on a list that cannot change under them.
std::vector<Track> all_tracks(TrackContext& engine) {
  return engine.tracks.track_map.read([](const TrackMap& m) {
    std::vector<Track> v;
    v.reserve(m.size());
    for (const auto& [n, t] : m) v.push_back(t);
    return v;
  });
}

// Only the pattern's prefix is compared, from the start of each name, so an empty prefix selects
// every track. Names are returned rather than tracks because the caller looks each one up again
// just before using it.
std::vector<std::string> names_matching(TrackContext& engine, const std::string& pattern) {
  const std::string prefix = pattern_prefix(pattern);
  return engine.tracks.track_map.read([&](const TrackMap& m) {
    std::vector<std::string> v;
    for (const auto& [n, t] : m)
      if (n.compare(0, prefix.size(), prefix) == 0) v.push_back(n);
    return v;
  });
}

// Rebuilds every playing track's master chain, one after another; the first
// failure is returned and the tracks not reached keep their chains.
asio::awaitable<Result<void>> rebuild_master_chains(TrackContextHandle engine) {
  std::vector<Track> tracks = all_tracks(*engine);
  for (Track& t : tracks) {
    TrackContextHandle e = engine;
    Track copy = t;
    Result<void> r = co_await apply_master_effects(std::move(e), std::move(copy));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

asio::awaitable<std::string> add_master_effect(Command command, std::string kind, TrackContextHandle engine) {
  {
    // The trial gets copies because kind and command are needed again for the stored template. Its
    // result is dropped at the end of this block; only whether it could be built matters.
    TrackContextHandle e = engine;
    std::string trial_kind = kind;
    Command trial_params = command;
    EffectResult trial =
        co_await create_effect(std::move(e), std::move(trial_kind), std::move(trial_params), kTrialRate);
    if (!trial) co_return "Error applying master effect: " + trial.error();
  }
  // The rebuild below reads this list, so the template must be in it first. Appending puts the new
  // effect after the master effects already stored.
  engine->dsp.master_effects.write([&](std::vector<BusEffectTemplate>& list) {
    list.push_back(BusEffectTemplate{kind, command});
  });
  Result<void> r = co_await rebuild_master_chains(std::move(engine));
  if (!r) co_return "Error applying master effect: " + r.error();
  co_return "OK: master effect '" + kind + "' applied to all tracks";
}

// Builds the effect for the track and appends it to its own chain.
asio::awaitable<Result<void>> attach_own_effect(Command command, std::string kind, Track track,
                                                TrackContextHandle engine) {
  TrackContextHandle e = engine;
  EffectResult built = co_await build_effect(std::move(e), std::move(kind), std::move(command), track);
  if (!built) co_return err(built.error());
  // The chain is reached through the track's pointer, so appending through this copy of the track
  // changes the chain in use. Nothing is appended when the build fails.
  append_to_chain(*track.track_effects, std::move(built.value()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<std::string> cmd_effect(Command command, std::string name, std::string kind,
                                        TrackContextHandle engine) {
  if (kind.empty()) co_return "Error: effect type required (lowpass/delay/distortion/convolution/vocoder)";
  // This test comes before the lookup, so a track named "master" in any letter case cannot be
  // addressed here.
  if (is_master(name)) {
    std::string reply = co_await add_master_effect(std::move(command), std::move(kind), std::move(engine));
    co_return reply;
  }
  if (name.find('*') != std::string::npos) {
    std::vector<std::string> names = names_matching(*engine, name);
    if (names.empty()) co_return "Error: no tracks match '" + name + "'";
    std::size_t count = 0;
    for (const std::string& n : names) {
      // Each attach may suspend, and a track can disappear between two of them, so it is looked up
      // afresh and skipped without being counted.
      std::optional<Track> t = find_track(*engine, n);
      if (!t) continue;  // gone meanwhile
      Command params = command;
      std::string k = kind;
      Track target = *t;
      TrackContextHandle e = engine;
      Result<void> r = co_await attach_own_effect(std::move(params), std::move(k), std::move(target), std::move(e));
      // The first failure ends the loop and is the whole reply; tracks handled earlier keep their
      // new effect.
      if (!r) co_return r.error();
      ++count;
    }
    co_return "OK: effect '" + kind + "' attached to " + std::to_string(count) + " track(s)";
  }
  std::optional<Track> t = find_track(*engine, name);
  if (!t) co_return "Error: '" + name + "' not found";
  // The attach consumes its arguments, while the reply still needs kind.
  std::string k = kind;
  Track target = *t;
  Result<void> r = co_await attach_own_effect(std::move(command), std::move(k), std::move(target), std::move(engine));
  if (!r) co_return r.error();
  co_return "OK: effect '" + kind + "' attached to '" + name + "'";
}

asio::awaitable<std::string> cmd_effect_off(std::string name, TrackContextHandle engine) {
  if (is_master(name)) {
    // With the list emptied first, the rebuild gives each track it reaches an empty master chain.
    engine->dsp.master_effects.write([](std::vector<BusEffectTemplate>& list) { list.clear(); });
    Result<void> r = co_await rebuild_master_chains(std::move(engine));
    if (!r) co_return "Error clearing master effects: " + r.error();
    co_return std::string("OK: master effects cleared");
  }
  if (name.find('*') != std::string::npos) {
    const std::string prefix = pattern_prefix(name);
    // Clearing changes the chains the entries point to and not the map, so a read call is enough.
    // Tracks whose chain was already empty count as well; the error is for no matching name.
    const std::size_t count = engine->tracks.track_map.read([&](const TrackMap& m) {
      std::size_t n = 0;
      for (const auto& [key, t] : m) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        t.track_effects->clear();
        ++n;
      }
      return n;
    });
    if (count == 0) co_return "Error: no tracks match '" + name + "'";
    co_return "OK: effects removed from " + std::to_string(count) + " track(s)";
  }
  const bool found = engine->tracks.track_map.read([&](const TrackMap& m) {
    auto it = m.find(name);
    if (it == m.end()) return false;
    it->second.track_effects->clear();
    return true;
  });
  if (!found) co_return "Error: '" + name + "' not found";
  co_return "OK: effects removed from '" + name + "'";
}

}  // namespace velmora

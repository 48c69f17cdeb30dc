/*
 * Ties tracks together through named sidechain buses: a send gives a track the level of a bus, and
 * a duck gives a track a state that refers to such a level. Both commands get the level from the
 * engine's sidechain levels by bus name, so using the same name is what links them. The track map
 * is only read, as the changes are published into cells that the tracks hold.
 */
#include "engine/sequencing/ducking.hpp"

#include <chrono>
#include <memory>

#include "base/float_text.hpp"
#include "engine/sequencing/lfo_tremolo.hpp"
#include "engine/tracks/target_select.hpp"

namespace velmora {

std::string cmd_duck(const std::string& name, const DuckRequest& r, TrackContext& e) {
  if (r.bus.empty()) return "Error: bus name is required";
  // The names are those shown in the reply, such as "Error: sidechain_attack must be a finite
  // number". The first bad value in this order is reported and the others are not mentioned.
  for (const auto& [field, value] :
       {std::pair{"sidechain_threshold", r.threshold}, std::pair{"sidechain_attack", r.attack_ms},
        std::pair{"sidechain_release", r.release_ms}, std::pair{"sidechain_max_reduction", r.max_reduction}})
    if (auto bad = finite_or_error(field, value)) return *bad;
  // Fetched once, ahead of the map read, so that the matched tracks are ducked by the same level.
  const SidechainLevel level = sidechain_cell(e.dsp.sidechain_levels, r.bus);
  const Instant now = std::chrono::steady_clock::now();
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    // A separate state is made for each track because publish takes it over, while the level and
    // the start time are common to them.
    for (const auto& [n, t] : targets.tracks)
      t->duck->publish(make_duck_state(level, r.threshold, r.ratio, r.attack_ms, r.release_ms, r.max_reduction, now));
    // The figure labelled max_gain is max_reduction. The defaults read "(thr=0.10, ratio=2.00,
    // max_gain=0.25)".
    const std::string values = "(thr=" + fixed_decimal_text(r.threshold, 2) +
                               ", ratio=" + fixed_decimal_text(r.ratio, 2) +
                               ", max_gain=" + fixed_decimal_text(r.max_reduction, 2) + ")";
    if (targets.pattern)
      return "OK: ducking " + std::to_string(targets.tracks.size()) + " track(s) from bus '" + r.bus + "' " + values;
    return "OK: '" + name + "' ducked by '" + r.bus + "' " + values;
  });
}

std::string cmd_duck_off(const std::string& name, TrackContext& e) {
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    // Publishing null removes the duck state; a send on the same track stays in place.
    for (const auto& [n, t] : targets.tracks) t->duck->publish(nullptr);
    if (targets.pattern) return "OK: ducking cleared for " + std::to_string(targets.tracks.size()) + " track(s)";
    return "OK: ducking cleared for '" + name + "'";
  });
}

std::string cmd_sidechain_send(const std::string& name, const std::string& bus, TrackContext& e) {
  if (bus.empty()) return "Error: bus name is required";
  const SidechainLevel level = sidechain_cell(e.dsp.sidechain_levels, bus);
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    // Each track gets its own allocated copy of the level to hand over, made from the one fetched
    // above. There is one send slot per track, so sending to another bus takes the place of the
    // earlier send.
    for (const auto& [n, t] : targets.tracks) t->sidechain_send->publish(std::make_unique<SidechainLevel>(level));
    if (targets.pattern)
      return "OK: sending " + std::to_string(targets.tracks.size()) + " track(s) to sidechain bus '" + bus + "'";
    return "OK: '" + name + "' now sends to '" + bus + "'";
  });
}

}  // namespace velmora

/*
 * Sets and clears the periodic modulations of tracks, LFO and tremolo, along with the repeat
 * delay, and holds the parameter lookup that automation shares. An LFO request is first resolved
 * from preset, note division and explicit fields, and then applied to the selected tracks with its
 * phase tied to the transport. The commands work inside a read of the track map: they select
 * targets, answer with an error if there are none, and write into cells the tracks hold, so the
 * map itself stays unchanged.
 */
#include "engine/sequencing/lfo_tremolo.hpp"

#include <algorithm>
#include <cmath>

#include "base/float_text.hpp"
#include "engine/sequencing/mod_presets.hpp"
#include "engine/tracks/target_select.hpp"

namespace velmora {

// The result points into the given track, so it must be used while that track is alive; callers do
// so inside the map read. Names match exactly, with "vol" and "amp" standing for volume. The last
// field is true for pitch, whose LFO values are in semitones.
std::optional<ModulationSlots> modulation_slots(const Track& t, const std::string& param) {
  if (param == "volume" || param == "vol" || param == "amp")
    return ModulationSlots{&t.volume_lfo, &t.volume_automation, false};
  if (param == "pan") return ModulationSlots{&t.pan_lfo, &t.pan_automation, false};
  if (param == "pitch") return ModulationSlots{&t.pitch_lfo, &t.pitch_automation, true};
  return std::nullopt;
}

// Moves the origin back by the part of a cycle the transport has already covered, so LFOs of equal
// speed started at different moments line up. At speed 2 the period is 0.5; with the transport at
// 1.3 seconds, 0.3 is left over and the origin lies 0.3 seconds before now.
Instant lfo_phase_origin(const TransportState& transport, float speed, Instant now) {
  if (!(speed > 0.0f)) return now;
  float period = 1.0f / speed;
  // Keeps the divisor of fmod above zero: an infinite speed gives a period of 0, for which fmod
  // would return NaN.
  if (!(period >= 0.000001f)) period = 0.000001f;
  const float pos = std::max(transport_position(transport), 0.0f);
  const float offset = std::fmod(pos, period);
  const auto back = std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(offset));
  // Going back further than the clock's epoch would give a negative time, so the phase then starts
  // at now.
  if (back > now.time_since_epoch()) return now;
  return now - back;
}

// Gives nothing for a usable number, else the complete reply, which callers return unchanged. The
// ducking command uses it as well.
std::optional<std::string> finite_or_error(const char* field, float value) {
  if (std::isfinite(value)) return std::nullopt;
  return std::string("Error: ") + field + " must be a finite number";
}

// Later sources override earlier ones: preset, then note division, then explicit fields. With a
// preset speed of 1, a division of 0.25 makes it 4, and an explicit speed of 3 makes it 3.
Result<LfoRequest> resolve_lfo_request(const Command& cmd, const TransportState& transport) {
  LfoRequest r;
  if (cmd.lfo_preset) {
    auto preset = load_lfo_preset(*cmd.lfo_preset);
    if (!preset) return Err{preset.error()};
    r.shape = preset->shape;
    r.speed = preset->speed;
    r.min = preset->min;
    r.max = preset->max;
  }
  if (cmd.lfo_div) {
    // A division that cannot be parsed or is not positive is passed over, and the speed found so
    // far stays.
    if (auto d = parse_note_division(transport, *cmd.lfo_div); d && *d > 0.0f) r.speed = 1.0f / *d;
  }
  if (cmd.shape) r.shape = *cmd.shape;
  if (cmd.speed) r.speed = *cmd.speed;
  if (cmd.min) r.min = *cmd.min;
  if (cmd.max) r.max = *cmd.max;
  // Checked after merging, so it also covers preset values and a division so small that its
  // inverse overflows to infinity.
  if (!std::isfinite(r.speed) || !std::isfinite(r.min) || !std::isfinite(r.max))
    return err("Error: LFO speed, min and max must be finite numbers");
  return r;
}

std::string cmd_lfo(const std::string& name, const std::string& param, const LfoRequest& req, TrackContext& e,
                    const TransportState& transport) {
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    // The parameter is the same for every target: test it before any write.
    if (!modulation_slots(*targets.tracks.front().second, param)) return "Error: invalid LFO param '" + param + "'";
    for (const auto& [n, t] : targets.tracks) {
      const ModulationSlots slots = *modulation_slots(*t, param);
      LfoState lfo;
      lfo.shape = lfo_shape_from_text(req.shape);
      // The clock is read here, next to the transport position read inside the call, because the
      // two must describe the same moment; a gap between them would shift the phase.
      lfo.origin = lfo_phase_origin(transport, req.speed, std::chrono::steady_clock::now());
      lfo.speed = req.speed;
      lfo.min = req.min;
      lfo.max = req.max;
      lfo.enabled = true;
      lfo.semitones = slots.semitones;
      (*slots.lfo)->store(lfo);
      (*slots.envelope)->set(std::nullopt);
    }
    if (targets.pattern) return "OK: LFO set for " + std::to_string(targets.tracks.size()) + " tracks";
    return "OK: LFO set for '" + param + "' on '" + name + "'";
  });
}

// Clears the LFO slot alone; an envelope that cmd_lfo had removed is not restored.
std::string cmd_lfo_off(const std::string& name, const std::optional<std::string>& param_opt, TrackContext& e) {
  const std::string param = param_opt.value_or("");
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    if (!param_opt || !modulation_slots(*targets.tracks.front().second, param))
      return "Error: invalid LFO param '" + param + "'";
    for (const auto& [n, t] : targets.tracks) (*modulation_slots(*t, param)->lfo)->store(std::nullopt);
    if (targets.pattern) return "OK: LFO stopped for " + std::to_string(targets.tracks.size()) + " tracks";
    return "OK: LFO stopped for '" + param + "' on '" + name + "'";
  });
}

std::string cmd_tremolo(const std::string& name, float depth_in, float speed_in, TrackContext& e) {
  if (auto bad = finite_or_error("depth", depth_in)) return *bad;
  if (auto bad = finite_or_error("speed", speed_in)) return *bad;
  const float depth = std::clamp(depth_in, 0.0f, 1.0f);
  const float speed = std::max(speed_in, 0.01f);
  // Taken once so that the tracks matched by a pattern pulse together.
  const Instant start = std::chrono::steady_clock::now();
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    TremoloState tr;
    tr.start = start;
    tr.depth = depth;
    tr.speed = speed;
    tr.enabled = true;
    for (const auto& [n, t] : targets.tracks) t->tremolo->store(tr);
    const std::string values =
        "(depth=" + fixed_decimal_text(depth, 2) + ", speed=" + fixed_decimal_text(speed, 2) + "Hz)";
    if (targets.pattern) return "OK: tremolo set for " + std::to_string(targets.tracks.size()) + " tracks " + values;
    return "OK: tremolo set for '" + name + "' " + values;
  });
}

std::string cmd_tremolo_off(const std::string& name, TrackContext& e) {
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    // The tremolo cell has no empty value, so stopping stores a default state, without the enabled
    // mark that cmd_tremolo sets.
    for (const auto& [n, t] : targets.tracks) t->tremolo->store(TremoloState{});
    if (targets.pattern) return "OK: tremolo stopped for " + std::to_string(targets.tracks.size()) + " tracks";
    return "OK: tremolo stopped for '" + name + "'";
  });
}

std::string cmd_repeat_delay(const std::string& name, float seconds, TrackContext& e) {
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    // The delay is stored as given. For a single name 1.5 is reported as "1.50s"; a pattern reply
    // shows neither the value nor the number of tracks.
    for (const auto& [n, t] : targets.tracks) t->repeat_delay->set(seconds);
    if (targets.pattern) return "OK: repeat_delay set for multiple tracks";
    return "OK: repeat_delay=" + fixed_decimal_text(seconds, 2) + "s for '" + name + "'";
  });
}

}  // namespace velmora

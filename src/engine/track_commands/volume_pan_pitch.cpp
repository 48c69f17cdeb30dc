/*
 * Changes the volume, pan and pitch of the selected tracks, at once or as a linear ramp over `d`
 * seconds. Each setting has a value cell and a ramp cell: a positive duration installs a ramp from
 * the present value, while any other duration stores the value and replaces a running ramp with an
 * empty one. The track commands do this under one read of the track map, whereas `cmd_volume_all`
 * sets a single engine-wide volume and touches no track.
 */
#include "engine/track_commands/volume_pan_pitch.hpp"

#include <chrono>
#include <cmath>

#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "engine/tracks/target_select.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

TimedRamp ramp_from(Instant start, float from, float to, float seconds) {
  TimedRamp r;
  r.start = start;
  r.from = from;
  r.to = to;
  r.seconds = seconds;
  r.curve = static_cast<std::uint8_t>(RampCurve::Unset);  // linear
  return r;
}

void apply_volume(const Track& t, float v, float d) {
  const Instant at = now();
  // Taken from the running fade, so a command that arrives during a ramp continues from the gain
  // reached so far instead of jumping.
  const float present = current_fade_gain(t, at);
  // A zero, negative or NaN duration fails this test and takes effect at once.
  if (d > 0.0f) {
    t.volume_fade->set(ramp_from(at, present, v, d));
  } else {
    // The value is stored before the ramp is cleared, so no reader finds the ramp gone with the
    // old volume still in place.
    t.volume->set(v);
    t.volume_fade->set(TimedRamp{});
  }
}

void apply_pan(const Track& t, float x, float d) {
  // While a pan ramp runs the control task keeps the pan cell at its value.
  const float present = t.pan->load();
  if (d > 0.0f) {
    t.pan_ramp->set(ramp_from(now(), present, x, d));
  } else {
    t.pan->store(x);
    t.pan_ramp->set(TimedRamp{});
  }
}

void apply_pitch(const Track& t, float s, float ratio, float d) {
  const Instant at = now();
  // Read before the writes below, so that the ramp starts from the ratio in effect until now.
  const float present = current_pitch_ratio(t, at);
  // The cell takes the target at once, even when the ratio is still moving. A time-resume during
  // the ramp therefore restarts the track at the target pitch.
  t.semitones->set(s);
  t.formant->set(false);
  t.pitch_override->store(true);
  if (d > 0.0f) {
    t.pitch_ramp->set(ramp_from(at, present, ratio, d));
  } else {
    t.pitch_ratio->set(ratio);
    t.pitch_ramp->set(TimedRamp{});
  }
}

}  // namespace

std::string cmd_volume(const std::string& name, float v, float d, TrackContext& engine) {
  debug_log(engine.log, "cmd_volume ENTER: name='" + name + "', new_volume=" + plain_decimal_text(v) +
                            ", duration=" + plain_decimal_text(d));
  std::string reply = engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    // A pattern is handled apart from a plain name so that an empty match and a missing track are
    // logged differently, and each matched track gets its own log line.
    if (targets.pattern) {
      debug_log(engine.log, "cmd_volume: pattern match with prefix='" + pattern_prefix(name) + "'");
      debug_log(engine.log, "cmd_volume: found " + std::to_string(targets.tracks.size()) + " matching tracks");
      if (targets.tracks.empty()) {
        debug_log(engine.log, "cmd_volume: ERROR - no tracks match '" + name + "'");
        return targets_error(targets, name);
      }
      for (const auto& [n, t] : targets.tracks) {
        apply_volume(*t, v, d);
        debug_log(engine.log, "cmd_volume: set volume=" + plain_decimal_text(v) + " for track '" + n + "'");
      }
      return "OK: volume set for multiple tracks";
    }
    if (targets.tracks.empty()) {
      debug_log(engine.log, "cmd_volume: ERROR - '" + name + "' not found");
      return targets_error(targets, name);
    }
    apply_volume(*targets.tracks.front().second, v, d);
    return "OK: volume set for '" + name + "'";
  });
  // Only success is logged here, since the failing branches have written their own lines.
  if (reply.rfind("OK: ", 0) == 0) debug_log(engine.log, "cmd_volume: " + reply);
  return reply;
}

std::string cmd_pan(const std::string& name, float x, float d, TrackContext& engine) {
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    for (const auto& entry : targets.tracks) apply_pan(*entry.second, x, d);
    if (targets.pattern) return "OK: pan set for " + std::to_string(targets.tracks.size()) + " tracks";
    return "OK: pan set for '" + name + "'";
  });
}

std::string cmd_pitch(const std::string& name, float s, float d, TrackContext& engine) {
  // Twelve semitones double the ratio: 12 gives 2, -12 gives 0.5 and 0 gives 1. It is worked out
  // once for all targets.
  const float ratio = std::exp2(s / 12.0f);
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    for (const auto& entry : targets.tracks) apply_pitch(*entry.second, s, ratio, d);
    if (targets.pattern) return "OK: pitch set for " + std::to_string(targets.tracks.size()) + " tracks";
    return "OK: pitch set for '" + name + "'";
  });
}

std::string cmd_volume_all(float v, TrackContext& engine) {
  debug_log(engine.log, "cmd_volume_all ENTER: volume=" + plain_decimal_text(v));
  // The value is stored as given, without a clamp here.
  engine.tracks.global_sound_volume.set(v);
  std::string reply = "OK: global sound volume=" + plain_decimal_text(v);
  debug_log(engine.log, "cmd_volume_all: " + reply);
  return reply;
}

}  // namespace velmora

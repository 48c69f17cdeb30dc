/*
 * Builds the rapid-fire request from a command and computes the values its handler needs: reply
 * and debug texts, the time left on a duration track, the region a shot plays and the split of
 * pitch between vocoder and sink. The functions share no state, and each works from its arguments
 * alone, apart from the clock read in rapid_unix_millis. Absent or unusable input mostly yields an
 * empty optional or a neutral value instead of an error.
 */
#include "engine/sequencing/rapid_values.hpp"

#include <algorithm>
#include <cmath>

#include "base/duration.hpp"
#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/sequencing/modulation_rows.hpp"
#include "engine/tracks/play_request.hpp"
#include "engine/tracks/region_sources.hpp"

namespace velmora {

RapidRequest rapid_request_from_command(const Command& c, const LoadOptions& load,
                                        const std::optional<CommandOrigin>& origin, const YtdlpOverrides& ytdlp) {
  RapidRequest r;
  r.play = play_options_from_command(c, load, origin, ytdlp);
  // Both flags are cleared after the general options are read, so a command that sets them has no
  // effect on a rapid group.
  r.play.stream = false;
  r.play.replace_on_end = false;
  r.interval = c.repeat_delay.value_or(0.1f);
  r.duration_track = c.duration_track;
  r.replace_fill = c.replace_fill;
  r.tie = tie_values_from_command(c);
  return r;
}

// A play duration takes precedence over a tie in the suffix: with an interval of 0.1 and a
// duration of 2, the text reads "every 0.10s for 2.0s" even when a tie exists.
std::string rapid_reply(const RapidRequest& r, const std::optional<TieLink>& tie) {
  std::string suffix = " (until stopped)";
  if (r.play.play_duration)
    suffix = " for " + fixed_decimal_text(*r.play.play_duration, 1) + "s";
  else if (tie)
    suffix = " until '" + tie->parent + "' ends";
  return "OK: rapid-fire '" + r.play.name + "' from pattern '" + r.play.file + "' every " +
         fixed_decimal_text(r.interval, 2) + "s" + suffix + " (single grouped track)";
}

std::string instant_debug_text(const std::optional<Instant>& t) {
  if (!t) return "None";
  // The count is split into whole seconds and the rest: 1500000000 ns prints as tv_sec 1 and
  // tv_nsec 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return "Some(Instant { tv_sec: " + std::to_string(ns / 1000000000) + ", tv_nsec: " + std::to_string(ns % 1000000000) +
         " })";
}

namespace {
const char* flag_text(bool b) { return b ? "true" : "false"; }
const char* recover_text(RecoverMode m) {
  switch (m) {
    case RecoverMode::Resume: return "Resume";
    case RecoverMode::Restart: return "Restart";
    default: return "None";
  }
}
std::string opt_bool_text(const std::optional<bool>& b) {
  return b ? std::string("Some(") + flag_text(*b) + ")" : std::string("None");
}
}  // namespace

// Prints the fields in a fixed order with optional values in their Some/None form. The tie's
// generation is not part of the text.
std::string tie_debug_text(const TieLink& t) {
  std::vector<std::string> quoted;
  for (const auto& p : t.parents) quoted.push_back(debug_quote(p));
  return "TieLink { parent: " + debug_quote(t.parent) + ", min_db: " + debug_opt_float(t.min_db) +
         ", rearm_db: " + debug_opt_float(t.rearm_db) + ", hold_ms: " + debug_opt_float(t.hold_ms) +
         ", retie_on_recover: " + flag_text(t.retie_on_recover) +
         ", below_since: " + instant_debug_text(t.below_since) + ", armed: " + flag_text(t.armed) +
         ", recover: " + recover_text(t.recover) + ", saved_repeat: " + opt_bool_text(t.saved_repeat) +
         ", suspended: " + flag_text(t.suspended) + ", fade_ms: " + debug_opt_float(t.fade_ms) +
         ", cascade: " + flag_text(t.cascade) + ", last_trigger: " + instant_debug_text(t.last_trigger) +
         ", last_rearm: " + instant_debug_text(t.last_rearm) + ", saved_volume: " + debug_opt_float(t.saved_volume) +
         ", stop_on_mute: " + flag_text(t.stop_on_mute) +
         ", recover_curve: " + (t.recover_curve == RecoverCurve::EqualPower ? "EqualPower" : "Linear") +
         ", target_gain: " + debug_float(t.target_gain) + ", gate_scheduler_only: " + flag_text(t.gate_scheduler_only) +
         ", linger_ms: " + debug_opt_float(t.linger_ms) + ", parents: [" + join_texts(quoted, ", ") +
         "], parent_logic_and: " + flag_text(t.parent_logic_and) + " }";
}

std::optional<std::chrono::nanoseconds> duration_track_remaining(const Track& t, Instant now) {
  // A deadline decides alone, so even a looping or repeating track has a remaining time once one
  // is set.
  if (std::optional<Instant> deadline = t.deadline->get()) {
    if (*deadline <= now) return std::nullopt;
    return *deadline - now;
  }
  if (t.looping || t.auto_repeat->get()) return std::nullopt;
  if (t.channels == 0 || t.sample_rate == 0) return std::nullopt;
  // Whole frames over the rate, less the start offset: 480000 samples in 2 channels at 48000 Hz
  // last 5 s, and a start at 1 s leaves 4 s. The playing position is not consulted.
  const double seconds =
      static_cast<double>(t.samples->size() / t.channels) / t.sample_rate - static_cast<double>(t.play.start_at);
  // Written as a negated comparison so that NaN is rejected along with zero and negative values.
  if (!(seconds > 0.0)) return std::nullopt;
  return seconds_to_duration(seconds);
}

std::string rapid_replace_name(const TrackMap& map, const std::string& base, std::uint64_t unix_millis) {
  return step_aside_name(map, base, kRapidReplaceInfix, unix_millis);
}

std::uint64_t rapid_unix_millis() { return unix_millis_now(); }

ShotRegion rapid_shot_region(std::size_t samples, std::uint16_t channels, std::uint32_t rate, float start_at,
                             std::optional<float> loop_start, std::optional<float> loop_end) {
  ShotRegion r;
  const std::uint64_t frames = channels ? samples / channels : 0;
  // The clamp to the last frame keeps a start offset beyond the clip inside it; an empty clip
  // starts at 0, which also avoids taking 1 from 0 frames.
  const std::uint64_t start = frames ? std::min<std::uint64_t>(seconds_to_frames(start_at, rate), frames - 1) : 0;
  // Positions count two per frame whatever the clip's channel count: 0.5 s at 48000 Hz is frame
  // 24000 and position 48000.
  r.start = 2 * start;
  if (loop_end) {
    const std::uint64_t le = seconds_to_frames(*loop_end, rate);
    // Loop points are compared as frames, not seconds, so two times that fall on the same frame
    // also drop the end, and the shot runs to the end of the clip.
    const bool dropped = loop_start && seconds_to_frames(*loop_start, rate) >= le;
    if (!dropped) r.end = 2 * std::min(le, frames);
  }
  return r;
}

RapidPitchPlan rapid_pitch_plan(std::optional<float> time_stretch, bool formant, float pitch) {
  RapidPitchPlan p;
  p.speed = time_stretch ? std::max(*time_stretch, 0.0001f) : 1.0f;
  // std::max returns its first argument when that is NaN, so the floor above does not catch it and
  // this check is needed.
  if (std::isnan(p.speed)) p.speed = 1.0f;
  p.formant_shift = formant && std::fabs(pitch) > 0.0001f;
  p.vocoder = p.formant_shift || std::fabs(p.speed - 1.0f) > 0.0001f;
  // Twelve semitones double the sink's speed and minus twelve halve it.
  p.ratio = pitch != 0.0f ? std::exp2(pitch / 12.0f) : 1.0f;
  p.semitones = pitch;
  // The vocoder already applies the shift here, so the sink stays at speed 1 and the cell at 0
  // semitones; leaving either set would shift the sound a second time.
  if (p.formant_shift) {
    p.ratio = 1.0f;
    p.semitones = 0.0f;
  }
  return p;
}

}  // namespace velmora

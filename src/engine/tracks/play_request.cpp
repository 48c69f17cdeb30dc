/*
 * Turns a parsed Command into the options a track starts with, then wraps them in start arguments.
 * Fields with a plain default are filled in here, while those whose absence carries meaning stay
 * optional. Loading settings, origin and yt-dlp overrides come from the other arguments, not from
 * the Command.
 */
#include "engine/tracks/play_request.hpp"

#include <algorithm>
#include <cmath>

#include "engine/protocol/load_options.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

std::optional<float> fraction_0_1(const std::optional<float>& v) {
  if (!v) return std::nullopt;
  // NaN needs its own case because std::clamp would return it unchanged: its comparisons with 0
  // and 1 are both false.
  if (std::isnan(*v)) return 0.0f;
  return std::clamp(*v, 0.0f, 1.0f);
}

PlayOptions play_options_from_command(const Command& c, const LoadOptions& load,
                                      const std::optional<CommandOrigin>& origin, const YtdlpOverrides& ytdlp) {
  PlayOptions r;
  r.name = c.name.value_or("");
  r.file = c.file.value_or("");
  r.volume = c.volume.value_or(1.0f);
  r.fadein = c.fadein.value_or(0.0f);
  r.pan = c.pan.value_or(0.0f);
  // Presence decides, not value: an explicit pitch of 0 wins over semitones of 3.
  r.pitch = c.pitch ? *c.pitch : c.semitones.value_or(0.0f);
  r.volume_expr = c.volume_expr;
  r.fadein_expr = c.fadein_expr;
  r.pan_expr = c.pan_expr;
  r.pitch_expr = c.pitch_expr;
  r.time_stretch = c.time_stretch;
  r.formant = c.formant.value_or(false);
  r.play_duration = c.play_duration;
  r.repeat_delay = c.repeat_delay;
  r.repeat_delay_expr = c.repeat_delay_expr;
  r.start_at = c.start_at.value_or(0.0f);
  r.spatial_mode = parse_spatial_mode(c.spatial_mode);
  r.replace = c.replace.value_or(false);
  r.replace_on_end = c.replace_on_end.value_or(false);
  r.reverse = c.reverse.value_or(false);
  r.loop_start = c.loop_start;
  r.loop_end = c.loop_end;
  r.air_absorption = fraction_0_1(c.air_absorption);
  r.occlusion = fraction_0_1(c.occlusion);
  r.effect_preset = c.effect_preset;
  r.stop_on_invalid = c.stop_on_invalid;
  r.load_timeout = load.timeout;
  r.priority = load.priority;
  r.stream = load.stream;
  r.origin = origin;
  r.ytdlp = ytdlp;
  return r;
}

StartTrackArgs start_args_from_play(PlayOptions play, bool loop) {
  StartTrackArgs a;
  a.play = std::move(play);
  a.loop = loop;
  // Read from a.play, since play has been moved from by now.
  a.fadeout = a.play.stop_on_invalid;  // the stop that clears the name when nothing matches
  return a;
}

}  // namespace velmora

/*
 * Adapts parsed commands to the track command handlers. Each row function takes the context and
 * the request's arguments, fills in a default where a plain value is needed, and returns the
 * handler's reply text. Handlers that finish at once are plain functions, while those that may
 * suspend are coroutines that hold their own copy of the track context handle. The table at the
 * end binds action names to these functions and to flags, and is handed out as a span.
 */
#include "engine/track_commands/actions.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/track_commands/background/background.hpp"
#include "engine/track_commands/crossfade/crossfade.hpp"
#include "engine/track_commands/listing.hpp"
#include "engine/track_commands/pause_resume.hpp"
#include "engine/track_commands/play_stop.hpp"
#include "engine/track_commands/position.hpp"
#include "engine/track_commands/timeresume/timeresume.hpp"
#include "engine/track_commands/volume_pan_pitch.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

namespace {

using Ctx = TrackCommandContext;

// A missing volume means full level (1.0) and a missing duration means 0. The other level rows
// follow the same pattern with 0 as the neutral pan and pitch.
std::string row_volume(Ctx& c, RowArgs& a) {
  return cmd_volume(text_or(a.cmd.name, ""), a.cmd.volume.value_or(1.0f), a.cmd.duration.value_or(0.0f), *c.tracks);
}
std::string row_volume_all(Ctx& c, RowArgs& a) { return cmd_volume_all(a.cmd.volume.value_or(1.0f), *c.tracks); }
std::string row_pan(Ctx& c, RowArgs& a) {
  return cmd_pan(text_or(a.cmd.name, ""), a.cmd.pan.value_or(0.0f), a.cmd.duration.value_or(0.0f), *c.tracks);
}
std::string row_pitch(Ctx& c, RowArgs& a) {
  // Only `semitones` counts for this action.
  return cmd_pitch(text_or(a.cmd.name, ""), a.cmd.semitones.value_or(0.0f), a.cmd.duration.value_or(0.0f), *c.tracks);
}
// The defaults are not all zero: a request with no coordinates gives the place (0, 0, 1).
std::string row_pos(Ctx& c, RowArgs& a) {
  return cmd_pos(text_or(a.cmd.name, ""), a.cmd.pos_x.value_or(0.0f), a.cmd.pos_y.value_or(0.0f),
                 a.cmd.pos_z.value_or(1.0f), *c.tracks);
}
// Unlike `row_pos`, this row sets no defaults for the numbers: an absent field reaches the handler
// as an empty optional, so it can be told apart from a given 0.
std::string row_spatial(Ctx& c, RowArgs& a) {
  SpatialUpdate u;
  u.mode = static_cast<SpatialMode>(parse_spatial_mode(a.cmd.spatial_mode));
  u.occlusion = a.cmd.occlusion;  // fractions: the handler limits them to 0..1
  u.air_absorption = a.cmd.air_absorption;
  u.x = a.cmd.pos_x;
  u.y = a.cmd.pos_y;
  u.z = a.cmd.pos_z;
  return cmd_spatial(text_or(a.cmd.name, ""), u, *c.tracks);
}
// Absent listener fields stay empty here too. The initializer is positional, so its order must
// match the members of `ListenerUpdate`.
std::string row_listener(Ctx& c, RowArgs& a) {
  const ListenerUpdate u{a.cmd.listener_x, a.cmd.listener_y, a.cmd.listener_z, a.cmd.listener_yaw,
                         a.cmd.listener_pitch};
  return cmd_listener(u, *c.tracks);
}
std::string row_list(Ctx& c, RowArgs&) { return cmd_list(*c.tracks); }
std::string row_meters(Ctx& c, RowArgs&) { return cmd_meters(*c.tracks, c.transport); }
std::string row_status(Ctx& c, RowArgs&) { return cmd_status(*c.tracks); }
asio::awaitable<std::string> row_wait(Ctx& c, RowArgs& a) {
  std::optional<std::string> name = a.cmd.name;
  // `wait` wins over `duration`, even when it is 0. When both are absent the value stays empty,
  // which for a named track makes `cmd_wait` wait for the track itself.
  std::optional<float> seconds = a.cmd.wait ? a.cmd.wait : a.cmd.duration;
  const bool track_duration = a.cmd.track_duration.value_or(false);
  // The copied handle keeps the engine alive while the wait is suspended, which can last as long
  // as the track.
  TrackContextHandle tracks = c.tracks;
  std::string reply = co_await cmd_wait(std::move(name), seconds, track_duration, std::move(tracks));
  co_return reply;
}
std::string row_tempo(Ctx& c, RowArgs& a) { return cmd_tempo(a.cmd.tempo.value_or(120.0f), *c.tracks); }
std::string row_pause(Ctx& c, RowArgs& a) { return cmd_pause(text_or(a.cmd.name, ""), *c.tracks); }
std::string row_resume(Ctx& c, RowArgs& a) { return cmd_resume(text_or(a.cmd.name, ""), *c.tracks); }

// Play and loop build the same options from the same inputs and differ just in the handler they
// await. The load choices, the origin and the yt-dlp overrides come from the request's arguments,
// not from the command's own fields.
asio::awaitable<std::string> row_play(Ctx& c, RowArgs& a) {
  PlayOptions play = play_options_from_command(a.cmd, a.load, a.origin, a.request.ytdlp);
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_play(std::move(play), std::move(tracks));
}
asio::awaitable<std::string> row_loop(Ctx& c, RowArgs& a) {
  PlayOptions play = play_options_from_command(a.cmd, a.load, a.origin, a.request.ytdlp);
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_loop(std::move(play), std::move(tracks));
}
asio::awaitable<std::string> row_stop(Ctx& c, RowArgs& a) {
  std::string name = text_or(a.cmd.name, "");
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_stop(std::move(name), a.cmd.fadeout.value_or(0.0f), a.cmd.soft_stop.value_or(false),
                              std::move(tracks));
}

// Serves both spellings of the action in the table.
asio::awaitable<std::string> row_timeresume(Ctx& c, RowArgs& a) {
  std::string name = text_or(a.cmd.name, "");
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_timeresume(std::move(name), std::move(tracks));
}

// Builds the request by hand instead of through `play_options_from_command`, because crossfade
// uses its own fields: the new track is described by `to`, `to_file`, `target_volume` and
// `target_pan`, not by `name`, `file`, `volume` and `pan`.
asio::awaitable<std::string> row_crossfade(Ctx& c, RowArgs& a) {
  const Command& cmd = a.cmd;
  CrossfadeRequest r;
  r.from = text_or(cmd.from, "");
  r.play.name = text_or(cmd.to, "");
  r.play.file = text_or(cmd.to_file, "");
  r.from_object = cmd.from_object;
  r.from_option = cmd.from_option;
  r.to_object = cmd.to_object;
  r.to_option = cmd.to_option;
  // This is the length of both fades; without a value it is 3 seconds, whereas other rows take 0.
  r.duration = cmd.duration.value_or(3.0f);
  r.play.volume = cmd.target_volume.value_or(1.0f);
  r.play.pan = cmd.target_pan.value_or(0.0f);
  // `pitch` wins when both are given: pitch 2 with semitones 5 gives 2, and semitones count just
  // when `pitch` is absent.
  r.play.pitch = cmd.pitch ? *cmd.pitch : cmd.semitones.value_or(0.0f);
  r.play.start_at = cmd.start_at.value_or(0.0f);
  // The new track loops unless the request says otherwise.
  r.loop = cmd.loop.value_or(true);
  r.play.reverse = cmd.reverse.value_or(false);
  r.force = cmd.force.value_or(false);
  r.play.loop_start = cmd.loop_start;
  r.play.loop_end = cmd.loop_end;
  // These two are limited to fractions here, while `row_spatial` leaves that to its handler.
  r.play.air_absorption = fraction_0_1(cmd.air_absorption);
  r.play.occlusion = fraction_0_1(cmd.occlusion);
  r.play.spatial_mode = parse_spatial_mode(cmd.spatial_mode);
  r.play.effect_preset = cmd.effect_preset;
  r.load = a.load;
  r.play.origin = a.origin;
  r.request = a.request;
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_crossfade(std::move(r), std::move(tracks));
}

// "background" and "bgm": a play request named "bgm" when no name is given,
// without replace_on_end.
asio::awaitable<std::string> row_background(Ctx& c, RowArgs& a) {
  PlayOptions play = play_options_from_command(a.cmd, a.load, a.origin, a.request.ytdlp);
  // Replaces the name taken from the command, so that a request without a name and one named "bgm"
  // address the same track.
  play.name = text_or(a.cmd.name, "bgm");
  play.replace_on_end = false;
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_background(std::move(play), std::move(tracks));
}

// One row per action name; aliases are separate rows that share a function, and their flags have
// to be kept equal by hand. A row that names flags replaces the default set, which is why
// `kDefaultRowFlags` is repeated in each of them.
constexpr ActionRow<Ctx> kRows[] = {
    {"play", row_play, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
    {"loop", row_loop, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
    {"stop", row_stop},
    {"volume", row_volume, kDefaultRowFlags | kSetsVolume},
    {"volume_all", row_volume_all, kDefaultRowFlags | kSetsVolume},
    {"pan", row_pan},
    {"pitch", row_pitch},
    {"pos", row_pos},
    {"spatial", row_spatial},
    {"listener", row_listener},
    {"list", row_list},
    {"meters", row_meters},
    {"status", row_status},
    {"wait", row_wait},
    {"tempo", row_tempo},
    {"pause", row_pause},
    {"resume", row_resume},
    {"timeresume", row_timeresume},
    {"time_resume", row_timeresume},
    {"crossfade", row_crossfade, kDefaultRowFlags | kHonoursLoadOptions},
    {"background", row_background, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
    {"bgm", row_background, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const ActionRow<TrackCommandContext>> track_command_rows() { return kRows; }

}  // namespace velmora

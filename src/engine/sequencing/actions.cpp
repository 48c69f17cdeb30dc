/*
 * Connects action names to small adapters that unpack a parsed command and call the transport,
 * track list, layer, music or rapid fire function behind it. Transport rows answer directly, while
 * the rows here that start tracks are coroutines that build their own request and take a copy of
 * the track handle before awaiting. Rows for modulation, ducking and ties are defined elsewhere
 * and join the same table, which callers get as a span.
 */
#include "engine/sequencing/actions.hpp"

#include <utility>

#include "engine/sequencing/modulation_rows.hpp"
#include "engine/sequencing/music.hpp"
#include "engine/sequencing/rapid_command.hpp"
#include "engine/sequencing/track_lists.hpp"
#include "engine/tracks/play_request.hpp"

namespace velmora {

namespace {

using Ctx = SequencingActionContext;

std::string row_transport_start(Ctx& c, RowArgs&) { return cmd_transport_start(c.transport); }
std::string row_transport_stop(Ctx& c, RowArgs&) { return cmd_transport_stop(c.transport); }
std::string row_transport_set(Ctx& c, RowArgs& a) {
  // An explicit transport_pos wins over duration, and with neither the position is 0: a command
  // with just duration 12.5 sets 12.5 seconds.
  const float seconds = a.cmd.transport_pos ? *a.cmd.transport_pos : a.cmd.duration.value_or(0.0f);
  return cmd_transport_set(c.transport, seconds);
}
std::string row_transport_status(Ctx& c, RowArgs&) { return cmd_transport_status(c.transport); }
std::string row_transport_beats(Ctx& c, RowArgs& a) {
  return cmd_transport_beats(c.transport, a.cmd.sig_top, a.cmd.sig_bottom);
}

// Shares its path with row_plays; the two differ in the field they read and in the flag they pass.
// A missing list is passed on as an empty one, leaving the reply to start_track_list.
asio::awaitable<std::string> row_multi(Ctx& c, RowArgs& a) {
  // The items are copied, not moved, out of the command, since the row arguments belong to the
  // caller.
  std::vector<nlohmann::json> items = a.cmd.loops.value_or(std::vector<nlohmann::json>{});
  std::optional<CommandOrigin> origin = a.origin;
  TrackContextHandle tracks = c.tracks;
  co_return co_await start_track_list(std::move(items), true, std::move(origin), std::move(tracks));
}
asio::awaitable<std::string> row_plays(Ctx& c, RowArgs& a) {
  std::vector<nlohmann::json> items = a.cmd.plays.value_or(std::vector<nlohmann::json>{});
  std::optional<CommandOrigin> origin = a.origin;
  TrackContextHandle tracks = c.tracks;
  co_return co_await start_track_list(std::move(items), false, std::move(origin), std::move(tracks));
}
asio::awaitable<std::string> row_layer(Ctx& c, RowArgs& a) {
  // The play options of the request (fractions limited, pitch else
  // semitones, the load options with the stream flag); repeat_delay only
  // when given.
  PlayOptions play = play_options_from_command(a.cmd, a.load, a.origin, a.request.ytdlp);
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_layer(std::move(play), std::move(tracks));
}
asio::awaitable<std::string> row_music(Ctx& c, RowArgs& a) {
  MusicRequest r;
  r.play = play_options_from_command(a.cmd, a.load, a.origin, a.request.ytdlp);
  // The main part falls back to the command's file, then to an empty text, so a plain file request
  // also works as music.
  r.main = a.cmd.main ? *a.cmd.main : text_or(a.cmd.file, "");
  r.intro = a.cmd.intro;
  r.outro = a.cmd.outro;
  // Looping is on when the command says nothing; an explicit false is kept.
  r.loop = a.cmd.loop.value_or(true);
  TrackContextHandle tracks = c.tracks;
  co_return co_await cmd_music(std::move(r), std::move(tracks));
}

asio::awaitable<std::string> row_rapid(Ctx& c, RowArgs& a) {
  RapidRequest r = rapid_request_from_command(a.cmd, a.load, a.origin, a.request.ytdlp);
  TrackContextHandle tracks = c.tracks;
  // The rapid state is passed by address, not copied, so it must stay alive until the awaited
  // command is done.
  co_return co_await cmd_rapid(std::move(r), &c.rapid, std::move(tracks));
}

// A third field replaces the row's default flags instead of adding to them, which is why the rows
// that set it name kDefaultRowFlags again. Those three rows are the ones whose adapters pass the
// load options on; an adapter that starts using them needs the flag here too.
constexpr ActionRow<Ctx> kRows[] = {
    {"transport_start", row_transport_start},
    {"transport_stop", row_transport_stop},
    {"transport_set", row_transport_set},
    {"transport_status", row_transport_status},
    {"transport_beats", row_transport_beats},
    {"multi", row_multi},
    {"plays", row_plays},
    {"layer", row_layer, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
    {"music", row_music, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
    {"lfo", row_lfo},
    {"lfo_off", row_lfo_off},
    {"tremolo", row_tremolo},
    {"tremolo_off", row_tremolo_off},
    {"repeat_delay", row_repeat_delay},
    {"automation", row_automation},
    {"automation_off", row_automation_off},
    {"duck", row_duck},
    {"duck_off", row_duck_off},
    {"sidechain_send", row_sidechain_send},
    {"tie", row_tie},
    {"untie", row_untie},
    {"ties", row_ties},
    {"tie_default_recover", row_tie_default_recover},
    {"rapid", row_rapid, kDefaultRowFlags | kHonoursLoadOptions | kSetsVolume},
};

}  // namespace

// The span points into a constant array with static lifetime, so callers may keep it.
std::span<const ActionRow<SequencingActionContext>> sequencing_action_rows() { return kRows; }

}  // namespace velmora

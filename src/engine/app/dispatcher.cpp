#include "engine/app/dispatcher.hpp"

#include "base/duration.hpp"

#include <algorithm>
#include <array>

#include "engine/app/logs.hpp"
#include "engine/sequencing/transport.hpp"
#include "engine/track_commands/listing.hpp"
#include "engine/track_commands/pause_resume.hpp"
#include "engine/track_commands/position.hpp"
#include "engine/tracks/track_values.hpp"
#include "engine/track_commands/volume_pan_pitch.hpp"
#include "engine/capture/tap.hpp"
#include "engine/loading/cache_commands.hpp"
#include "engine/loading/download_cache.hpp"
#include "engine/loading/ytdlp.hpp"
#include "engine/track_commands/play_stop.hpp"
#include "engine/effects/hrir_profile.hpp"
#include "engine/effects/vst3_hrir_list.hpp"
#include "engine/loading/bank.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/tracks/vwav_meta.hpp"
#include "engine/loading/vwav/vwav.hpp"

namespace velmora {

namespace {

// Argument conventions of the rows.
std::string text_or(const std::optional<std::string>& v, std::string_view def) {
  return v ? *v : std::string(def);
}

asio::awaitable<std::string> row_debug_on(DispatchArgs& a) {
  co_return cmd_debug_on(text_or(a.cmd.file, kDefaultDebugLogPath), a.engine->log);
}
asio::awaitable<std::string> row_debug_off(DispatchArgs& a) { co_return cmd_debug_off(a.engine->log); }
asio::awaitable<std::string> row_error_log_on(DispatchArgs& a) {
  co_return cmd_error_log_on(text_or(a.cmd.file, kDefaultErrorLogPath), a.engine->log);
}
asio::awaitable<std::string> row_error_log_off(DispatchArgs& a) { co_return cmd_error_log_off(a.engine->log); }
asio::awaitable<std::string> row_vwav_debug_on(DispatchArgs& a) { co_return cmd_vwav_debug_on(a.engine->loading.vwav_debug); }
asio::awaitable<std::string> row_vwav_meta(DispatchArgs& a) {
  co_return cmd_vwav_meta(text_or(a.cmd.name, ""), *a.engine);
}
asio::awaitable<std::string> row_vwav_debug_off(DispatchArgs& a) {
  co_return cmd_vwav_debug_off(a.engine->loading.vwav_debug);
}

// Track commands: volume, pan, pitch, place, pause and reports.
asio::awaitable<std::string> row_volume(DispatchArgs& a) {
  co_return cmd_volume(text_or(a.cmd.name, ""), a.cmd.volume.value_or(1.0f), a.cmd.duration.value_or(0.0f),
                       *a.engine);
}
asio::awaitable<std::string> row_volume_all(DispatchArgs& a) {
  co_return cmd_volume_all(a.cmd.volume.value_or(1.0f), *a.engine);
}
asio::awaitable<std::string> row_pan(DispatchArgs& a) {
  co_return cmd_pan(text_or(a.cmd.name, ""), a.cmd.pan.value_or(0.0f), a.cmd.duration.value_or(0.0f), *a.engine);
}
asio::awaitable<std::string> row_pitch(DispatchArgs& a) {
  // Only `semitones` counts for this action.
  co_return cmd_pitch(text_or(a.cmd.name, ""), a.cmd.semitones.value_or(0.0f), a.cmd.duration.value_or(0.0f),
                      *a.engine);
}
asio::awaitable<std::string> row_pos(DispatchArgs& a) {
  co_return cmd_pos(text_or(a.cmd.name, ""), a.cmd.pos_x.value_or(0.0f), a.cmd.pos_y.value_or(0.0f),
                    a.cmd.pos_z.value_or(1.0f), *a.engine);
}
asio::awaitable<std::string> row_spatial(DispatchArgs& a) {
  SpatialUpdate u;
  u.mode = static_cast<SpatialMode>(parse_spatial_mode(a.cmd.spatial_mode));
  u.occlusion = a.cmd.occlusion;  // fractions: the handler limits them to 0..1
  u.air_absorption = a.cmd.air_absorption;
  u.x = a.cmd.pos_x;
  u.y = a.cmd.pos_y;
  u.z = a.cmd.pos_z;
  co_return cmd_spatial(text_or(a.cmd.name, ""), u, *a.engine);
}
asio::awaitable<std::string> row_listener(DispatchArgs& a) {
  const ListenerUpdate u{a.cmd.listener_x, a.cmd.listener_y, a.cmd.listener_z, a.cmd.listener_yaw,
                         a.cmd.listener_pitch};
  co_return cmd_listener(u, *a.engine);
}
asio::awaitable<std::string> row_list(DispatchArgs& a) { co_return cmd_list(*a.engine); }
asio::awaitable<std::string> row_meters(DispatchArgs& a) { co_return cmd_meters(*a.engine, a.engine->transport); }
asio::awaitable<std::string> row_status(DispatchArgs& a) { co_return cmd_status(*a.engine); }
asio::awaitable<std::string> row_wait(DispatchArgs& a) {
  std::optional<std::string> name = a.cmd.name;
  std::optional<float> seconds = a.cmd.wait ? a.cmd.wait : a.cmd.duration;
  const bool track_duration = a.cmd.track_duration.value_or(false);
  EngineHandle engine = a.engine;
  std::string reply = co_await cmd_wait(std::move(name), seconds, track_duration, std::move(engine));
  co_return reply;
}
asio::awaitable<std::string> row_tempo(DispatchArgs& a) {
  co_return cmd_tempo(a.cmd.tempo.value_or(120.0f), *a.engine);
}
asio::awaitable<std::string> row_pause(DispatchArgs& a) { co_return cmd_pause(text_or(a.cmd.name, ""), *a.engine); }
asio::awaitable<std::string> row_resume(DispatchArgs& a) {
  co_return cmd_resume(text_or(a.cmd.name, ""), *a.engine);
}

// Transport.
asio::awaitable<std::string> row_transport_start(DispatchArgs& a) { co_return cmd_transport_start(a.engine->transport); }
asio::awaitable<std::string> row_transport_stop(DispatchArgs& a) { co_return cmd_transport_stop(a.engine->transport); }
asio::awaitable<std::string> row_transport_set(DispatchArgs& a) {
  const float seconds = a.cmd.transport_pos ? *a.cmd.transport_pos : a.cmd.duration.value_or(0.0f);
  co_return cmd_transport_set(a.engine->transport, seconds);
}
asio::awaitable<std::string> row_transport_status(DispatchArgs& a) { co_return cmd_transport_status(a.engine->transport); }
asio::awaitable<std::string> row_transport_beats(DispatchArgs& a) {
  co_return cmd_transport_beats(a.engine->transport, a.cmd.sig_top, a.cmd.sig_bottom);
}

asio::awaitable<std::string> row_play(DispatchArgs& a) {
  PlayRequest req = play_request_from_command(a.cmd, a.load, a.origin, a.ctx.ytdlp);
  co_return co_await cmd_play(std::move(req), a.engine);
}
asio::awaitable<std::string> row_loop(DispatchArgs& a) {
  PlayRequest req = play_request_from_command(a.cmd, a.load, a.origin, a.ctx.ytdlp);
  co_return co_await cmd_loop(std::move(req), a.engine);
}
asio::awaitable<std::string> row_stop(DispatchArgs& a) {
  std::string name = text_or(a.cmd.name, "");
  co_return co_await cmd_stop(std::move(name), a.cmd.fadeout.value_or(0.0f), a.cmd.soft_stop.value_or(false),
                              a.engine);
}
asio::awaitable<std::string> row_tap(DispatchArgs& a) {
  std::optional<std::size_t> frames;
  if (a.cmd.tap_frames) frames = static_cast<std::size_t>(*a.cmd.tap_frames);
  // The render is long work: it runs on the blocking pool.
  EngineHandle engine = a.engine;
  std::optional<std::string> path = a.cmd.tap_file;
  auto render = [engine, path, frames]() { return cmd_tap(path, frames, *engine); };
  std::string reply = co_await run_blocking(*engine->services.blocking_pool, std::move(render));
  co_return reply;
}
asio::awaitable<std::string> row_cache_pin(DispatchArgs& a) {
  std::string file = text_or(a.cmd.file, "");
  EngineHandle engine = a.engine;
  co_return co_await cmd_cache_pin(std::move(engine), std::move(file), a.ctx);
}
asio::awaitable<std::string> row_cache_unpin(DispatchArgs& a) {
  co_return cmd_cache_unpin(*a.engine, text_or(a.cmd.file, ""));
}
asio::awaitable<std::string> row_cache_clear(DispatchArgs& a) { co_return cmd_cache_clear(*a.engine); }
asio::awaitable<std::string> row_warm_cache(DispatchArgs& a) {
  std::string pattern = text_or(a.cmd.file, "");
  std::optional<std::uint64_t> limit;
  if (a.cmd.limit) limit = static_cast<std::uint64_t>(*a.cmd.limit);
  EngineHandle engine = a.engine;
  co_return co_await cmd_warm_cache(std::move(engine), std::move(pattern), std::move(limit), a.ctx);
}
asio::awaitable<std::string> row_cache_list(DispatchArgs&) { co_return cmd_cache_list(); }
asio::awaitable<std::string> row_cache_cleanup(DispatchArgs& a) { co_return cmd_cache_cleanup(a.cmd.cache_limit_mb); }
asio::awaitable<std::string> row_hrir_profile(DispatchArgs& a) {
  co_return cmd_hrir_profile(a.cmd.name, a.cmd.file, *a.engine);
}
asio::awaitable<std::string> row_hrir_list(DispatchArgs& a) { co_return cmd_hrir_list(*a.engine); }
asio::awaitable<std::string> row_vst3_get(DispatchArgs& a) {
  co_return cmd_vst3_get(text_or(a.cmd.name, ""), a.cmd.vst3_param, *a.engine);
}
asio::awaitable<std::string> row_vst3_set(DispatchArgs& a) {
  co_return cmd_vst3_set(text_or(a.cmd.name, ""), a.cmd.vst3_param, a.cmd.vst3_value, *a.engine);
}
asio::awaitable<std::string> row_vst3_params(DispatchArgs& a) {
  co_return cmd_vst3_params(text_or(a.cmd.name, ""), *a.engine);
}
// Bank and VWAV rows. The bank services write their debug lines through the
// engine's debug log.
BankLogFn bank_log(const EngineHandle& engine) {
  return [engine](std::string_view m) { debug_log(engine->log, m); };
}
asio::awaitable<std::string> row_list_banks(DispatchArgs& a) { co_return cmd_list_banks(a.engine->banks); }
asio::awaitable<std::string> row_dump_bank_paths(DispatchArgs& a) {
  co_return cmd_dump_bank_paths(a.engine->banks, text_or(a.cmd.file, "bank_paths.txt"));
}
asio::awaitable<std::string> row_load_bank(DispatchArgs& a) {
  co_return reply_load_bank(a.engine->banks, text_or(a.cmd.file, ""), bank_log(a.engine));
}
asio::awaitable<std::string> row_reload_bank(DispatchArgs& a) {
  co_return reply_reload_bank(a.engine->banks, text_or(a.cmd.file, ""), bank_log(a.engine));
}
asio::awaitable<std::string> row_unload_bank(DispatchArgs& a) {
  co_return reply_unload_bank(a.engine->banks, text_or(a.cmd.file, ""), bank_log(a.engine));
}
asio::awaitable<std::string> row_vwav_info(DispatchArgs& a) {
  // Resolution and reading touch the file system: off the event loop.
  EngineHandle engine = a.engine;
  std::optional<std::string> file = a.cmd.file;
  auto work = [engine, file] {
    return cmd_vwav_info(file, [&engine](const std::string& text) { return resolve_file(*engine, text); });
  };
  co_return co_await run_blocking(*engine->services.blocking_pool, std::move(work));
}

// Every action name the engine answers to, sorted byte-wise. A null row is an
// action whose handler is not built yet: it answers like an unknown action.
constexpr ActionEntry kActions[] = {
    {"analyze", nullptr},
    {"analyze_loudness", nullptr},
    {"analyze_lufs", nullptr},
    {"apply_gain_manifest", nullptr},
    {"automation", nullptr},
    {"automation_off", nullptr},
    {"background", nullptr},
    {"banks", row_list_banks},
    {"bgm", nullptr},
    {"bus_effect", nullptr},
    {"bus_effect_clear", nullptr},
    {"bus_gain", nullptr},
    {"bus_parent", nullptr},
    {"bus_route", nullptr},
    {"bus_tap", nullptr},
    {"cache_cleanup", row_cache_cleanup},
    {"cache_clear", row_cache_clear},
    {"cache_list", row_cache_list},
    {"cache_pin", row_cache_pin},
    {"cache_unpin", row_cache_unpin},
    {"crossfade", nullptr},
    {"debug_off", row_debug_off},
    {"debug_on", row_debug_on},
    {"duck", nullptr},
    {"duck_off", nullptr},
    {"dump_bank_paths", row_dump_bank_paths},
    {"effect", nullptr},
    {"effect_off", nullptr},
    {"effect_remove", nullptr},
    {"error_log_off", row_error_log_off},
    {"error_log_on", row_error_log_on},
    {"gain_manifest", nullptr},
    {"hrir", row_hrir_profile},
    {"hrir_list", row_hrir_list},
    {"hrir_profile", row_hrir_profile},
    {"input_devices", nullptr},
    {"input_list", nullptr},
    {"input_record", nullptr},
    {"input_start", nullptr},
    {"input_stop", nullptr},
    {"layer", nullptr},
    {"lfo", nullptr},
    {"lfo_off", nullptr},
    {"list", row_list},
    {"list_banks", row_list_banks},
    {"list_soundfonts", nullptr},
    {"listener", row_listener},
    {"load_bank", row_load_bank},
    {"load_object", nullptr},
    {"load_preset", nullptr},
    {"load_preset_tracks", nullptr},
    {"load_soundfont", nullptr},
    {"loop", row_loop},
    {"meters", row_meters},
    {"midi", nullptr},
    {"multi", nullptr},
    {"music", nullptr},
    {"nvda", nullptr},
    {"object", nullptr},
    {"object_stop", nullptr},
    {"occlusion_clear", nullptr},
    {"occlusion_list", nullptr},
    {"occlusion_zone", nullptr},
    {"occlusion_zones", nullptr},
    {"pan", row_pan},
    {"pause", row_pause},
    {"pitch", row_pitch},
    {"play", row_play},
    {"plays", nullptr},
    {"pos", row_pos},
    {"preset_morph", nullptr},
    {"rapid", nullptr},
    {"reload_bank", row_reload_bank},
    {"render", nullptr},
    {"render_mix", nullptr},
    {"repeat_delay", nullptr},
    {"resume", row_resume},
    {"save_preset", nullptr},
    {"scene", nullptr},
    {"scene_list", nullptr},
    {"scene_reload", nullptr},
    {"scene_start", nullptr},
    {"scene_stop", nullptr},
    {"scenes", nullptr},
    {"script", nullptr},
    {"sidechain_send", nullptr},
    {"soundfont_load", nullptr},
    {"soundfonts", nullptr},
    {"spatial", row_spatial},
    {"speak", nullptr},
    {"speak_kill", nullptr},
    {"speak_list", nullptr},
    {"speak_native", nullptr},
    {"speak_stop", nullptr},
    {"speech", nullptr},
    {"speech_clear", nullptr},
    {"speech_kill", nullptr},
    {"speech_list", nullptr},
    {"speech_native", nullptr},
    {"speech_native_kill", nullptr},
    {"speech_native_list", nullptr},
    {"speech_native_set", nullptr},
    {"speech_native_stop", nullptr},
    {"speech_new", nullptr},
    {"speech_set", nullptr},
    {"speech_stop", nullptr},
    {"speech_voices", nullptr},
    {"speech_volume", nullptr},
    {"spotify", nullptr},
    {"status", row_status},
    {"stop", row_stop},
    {"stop_object", nullptr},
    {"tap", row_tap},
    {"tap_playback", nullptr},
    {"tempo", row_tempo},
    {"tie", nullptr},
    {"tie_default_recover", nullptr},
    {"ties", nullptr},
    {"time_resume", nullptr},
    {"timeresume", nullptr},
    {"transport_beats", row_transport_beats},
    {"transport_set", row_transport_set},
    {"transport_start", row_transport_start},
    {"transport_status", row_transport_status},
    {"transport_stop", row_transport_stop},
    {"tremolo", nullptr},
    {"tremolo_off", nullptr},
    {"unload_bank", row_unload_bank},
    {"unload_banks", row_unload_bank},
    {"unload_soundfont", nullptr},
    {"untie", nullptr},
    {"volume", row_volume},
    {"volume_all", row_volume_all},
    {"vst3_get", row_vst3_get},
    {"vst3_param", row_vst3_set},
    {"vst3_params", row_vst3_params},
    {"vst3_set", row_vst3_set},
    {"vwav_debug_off", row_vwav_debug_off},
    {"vwav_debug_on", row_vwav_debug_on},
    {"vwav_info", row_vwav_info},
    {"vwav_meta", row_vwav_meta},
    {"wait", row_wait},
    {"warm_cache", row_warm_cache},
};

static_assert(std::size(kActions) == kActionCount);
constexpr bool table_sorted() {
  for (std::size_t i = 1; i < std::size(kActions); ++i)
    if (!(kActions[i - 1].name < kActions[i].name)) return false;
  return true;
}
static_assert(table_sorted(), "action table must be sorted and free of duplicates");

}  // namespace

const ActionEntry* action_table() { return kActions; }

const ActionEntry* find_action(std::string_view name) {
  if (name.size() < 3 || name.size() > 19) return nullptr;
  auto it = std::lower_bound(std::begin(kActions), std::end(kActions), name,
                             [](const ActionEntry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kActions) || it->name != name) return nullptr;
  return &*it;
}

asio::awaitable<std::string> dispatch_command(Command cmd, std::optional<CommandOrigin> origin,
                                              EngineHandle engine, RequestContext& ctx) {
  LoadOptions load = command_load_options(engine->loading.load_timeout, cmd);
  const ActionEntry* e = find_action(cmd.action);
  if (!e || !e->row) co_return "Error: unknown action '" + cmd.action + "'";
  // A request may choose its own yt-dlp program or arguments only as far as
  // the operator allows.
  if (ctx.ytdlp.bin || ctx.ytdlp.extra_args) {
    auto allowed = check_ytdlp_overrides(engine->loading.ytdlp.get(), ctx.ytdlp);
    if (!allowed) co_return "Error: " + allowed.error();
  }
  DispatchArgs args{cmd, engine, load, origin, ctx};
  co_return co_await e->row(args);
}

}  // namespace velmora

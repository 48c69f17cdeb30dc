/*
 * Turns a parsed command into a reply string by finding its action in a sorted table and awaiting
 * the row stored there. dispatch_command works out the load options, looks up the action, checks
 * any yt-dlp overrides and only then runs the row with one DispatchArgs bundle. The rows are thin
 * adapters: they fill in defaults for missing arguments and call the real command function.
 * Failures found here come back as "Error: ..." text in place of a row's reply. Rows with long or
 * file-bound work move it to the blocking pool through run_blocking.
 */
#include "engine/core/dispatcher.hpp"

#include "engine/core/duration.hpp"

#include <algorithm>
#include <array>

#include "engine/core/logs.hpp"
#include "engine/core/tap.hpp"
#include "engine/loading/cache_commands.hpp"
#include "engine/loading/download_cache.hpp"
#include "engine/loading/ytdlp.hpp"
#include "engine/effects/hrir_profile.hpp"
#include "engine/speech_midi/vst3_hrir_list.hpp"
#include "engine/loading/bank.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/track_commands/play_stop.hpp"
#include "engine/tracks/vwav_meta.hpp"
#include "vwav/vwav.hpp"

namespace velmora {

// Accepts exactly "1", or "pri" and "high" in any letter case, so "HIGH" is true while "true" and
// "" are false. The casts to unsigned char matter because std::tolower is undefined for negative
// char values, which non-ASCII bytes can give.
bool is_priority_text(std::string_view t) {
  auto ieq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  return t == "1" || ieq(t, "pri") || ieq(t, "high");
}

// A timeout in the command wins over the engine's. The test is on presence, not value, so a given
// 0 is still used and does not fall back to the engine's timeout. A missing priority or stream
// reads as false.
LoadOptions command_load_options(std::chrono::nanoseconds engine_timeout, const Command& cmd) {
  LoadOptions o;
  o.timeout = cmd.load_timeout_ms ? millis_to_duration(static_cast<std::uint64_t>(*cmd.load_timeout_ms))
                                  : engine_timeout;
  o.priority = cmd.priority && is_priority_text(*cmd.priority);
  o.stream = cmd.stream.value_or(false);
  return o;
}

namespace {

// Argument conventions of the rows.
std::string text_or(const std::optional<std::string>& v, std::string_view def) {
  // Only a missing argument takes the default; an empty string that was given is passed on as it
  // is.
  return v ? *v : std::string(def);
}

// All rows share this signature so that the table can hold them side by side. Rows that have
// nothing to await are still coroutines and simply co_return the finished reply.
asio::awaitable<std::string> row_debug_on(DispatchArgs& a) {
  co_return cmd_debug_on(text_or(a.cmd.file, kDefaultDebugLogPath), *a.engine);
}
asio::awaitable<std::string> row_debug_off(DispatchArgs& a) { co_return cmd_debug_off(*a.engine); }
asio::awaitable<std::string> row_error_log_on(DispatchArgs& a) {
  co_return cmd_error_log_on(text_or(a.cmd.file, kDefaultErrorLogPath), *a.engine);
}
asio::awaitable<std::string> row_error_log_off(DispatchArgs& a) { co_return cmd_error_log_off(*a.engine); }
asio::awaitable<std::string> row_vwav_debug_on(DispatchArgs& a) { co_return cmd_vwav_debug_on(a.engine->vwav_debug); }
asio::awaitable<std::string> row_vwav_meta(DispatchArgs& a) {
  co_return cmd_vwav_meta(text_or(a.cmd.name, ""), *a.engine);
}
asio::awaitable<std::string> row_vwav_debug_off(DispatchArgs& a) {
  co_return cmd_vwav_debug_off(a.engine->vwav_debug);
}

// The request takes its yt-dlp overrides straight from the context. dispatch_command has already
// checked them by the time a row runs, so that check must stay ahead of the row call.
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
  // A stop without a fadeout passes 0, and one without soft_stop passes false; a missing name
  // reaches cmd_stop as the empty string.
  co_return co_await cmd_stop(std::move(name), a.cmd.fadeout.value_or(0.0f), a.cmd.soft_stop.value_or(false),
                              a.engine);
}
asio::awaitable<std::string> row_tap(DispatchArgs& a) {
  std::optional<std::size_t> frames;
  // A missing frame count stays empty instead of becoming 0, so cmd_tap can tell "not given" from
  // a given 0.
  if (a.cmd.tap_frames) frames = static_cast<std::size_t>(*a.cmd.tap_frames);
  // The render is long work: it runs on the blocking pool.
  EngineHandle engine = a.engine;
  std::optional<std::string> path = a.cmd.tap_file;
  // The lambda holds its own copies of the handle, path and frame count because it runs on a pool
  // thread. run_blocking then resumes this coroutine on its own executor, so the reply is returned
  // from there and not from the pool.
  auto render = [engine, path, frames]() { return cmd_tap(path, frames, *engine); };
  std::string reply = co_await run_blocking(*engine->blocking_pool, std::move(render));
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
  // Both arguments go on as optionals, without text_or, so the command function can tell a missing
  // one from an empty one.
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
  // Captures a copy of the handle although the parameter is a reference, so the returned function
  // does not depend on the caller's variable after bank_log returns.
  return [engine](std::string_view m) { debug_log(*engine, m); };
}
asio::awaitable<std::string> row_list_banks(DispatchArgs& a) { co_return cmd_list_banks(a.engine->loaded_banks); }
asio::awaitable<std::string> row_dump_bank_paths(DispatchArgs& a) {
  co_return cmd_dump_bank_paths(a.engine->loaded_banks, text_or(a.cmd.file, "bank_paths.txt"));
}
asio::awaitable<std::string> row_load_bank(DispatchArgs& a) {
  co_return reply_load_bank(a.engine->loaded_banks, text_or(a.cmd.file, ""), bank_log(a.engine));
}
asio::awaitable<std::string> row_reload_bank(DispatchArgs& a) {
  co_return reply_reload_bank(a.engine->loaded_banks, text_or(a.cmd.file, ""), bank_log(a.engine));
}
asio::awaitable<std::string> row_unload_bank(DispatchArgs& a) {
  co_return reply_unload_bank(a.engine->loaded_banks, text_or(a.cmd.file, ""), bank_log(a.engine));
}
asio::awaitable<std::string> row_vwav_info(DispatchArgs& a) {
  // Resolution and reading touch the file system: off the event loop.
  EngineHandle engine = a.engine;
  std::optional<std::string> file = a.cmd.file;
  auto work = [engine, file] {
    // The inner lambda refers to the handle copy inside the outer closure, which stays alive for
    // the whole cmd_vwav_info call on the pool thread.
    return cmd_vwav_info(file, [&engine](const std::string& text) { return resolve_file(*engine, text); });
  };
  co_return co_await run_blocking(*engine->blocking_pool, std::move(work));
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
    {"list", nullptr},
    {"list_banks", row_list_banks},
    {"list_soundfonts", nullptr},
    {"listener", nullptr},
    {"load_bank", row_load_bank},
    {"load_object", nullptr},
    {"load_preset", nullptr},
    {"load_preset_tracks", nullptr},
    {"load_soundfont", nullptr},
    {"loop", row_loop},
    {"meters", nullptr},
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
    {"pan", nullptr},
    {"pause", nullptr},
    {"pitch", nullptr},
    {"play", row_play},
    {"plays", nullptr},
    {"pos", nullptr},
    {"preset_morph", nullptr},
    {"rapid", nullptr},
    {"reload_bank", row_reload_bank},
    {"render", nullptr},
    {"render_mix", nullptr},
    {"repeat_delay", nullptr},
    {"resume", nullptr},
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
    {"spatial", nullptr},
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
    {"status", nullptr},
    {"stop", row_stop},
    {"stop_object", nullptr},
    {"tap", row_tap},
    {"tap_playback", nullptr},
    {"tempo", nullptr},
    {"tie", nullptr},
    {"tie_default_recover", nullptr},
    {"ties", nullptr},
    {"time_resume", nullptr},
    {"timeresume", nullptr},
    {"transport_beats", nullptr},
    {"transport_set", nullptr},
    {"transport_start", nullptr},
    {"transport_status", nullptr},
    {"transport_stop", nullptr},
    {"tremolo", nullptr},
    {"tremolo_off", nullptr},
    {"unload_bank", row_unload_bank},
    {"unload_banks", row_unload_bank},
    {"unload_soundfont", nullptr},
    {"untie", nullptr},
    {"volume", nullptr},
    {"volume_all", nullptr},
    {"vst3_get", row_vst3_get},
    {"vst3_param", row_vst3_set},
    {"vst3_params", row_vst3_params},
    {"vst3_set", row_vst3_set},
    {"vwav_debug_off", row_vwav_debug_off},
    {"vwav_debug_on", row_vwav_debug_on},
    {"vwav_info", row_vwav_info},
    {"vwav_meta", row_vwav_meta},
    {"wait", nullptr},
    {"warm_cache", row_warm_cache},
};

// action_table() hands out a bare pointer without a length, so this keeps the table in step with
// the count that goes with it. Adding or removing an entry means changing kActionCount too.
static_assert(std::size(kActions) == kActionCount);
// The strict comparison of neighbours rejects equal names as well as wrong order. Order is by
// byte, where '_' (0x5F) comes before the lowercase letters: "tie_default_recover" therefore
// precedes "ties", and "time_resume" precedes "timeresume". find_action's binary search could miss
// an entry that is out of place.
constexpr bool table_sorted() {
  for (std::size_t i = 1; i < std::size(kActions); ++i)
    if (!(kActions[i - 1].name < kActions[i].name)) return false;
  return true;
}
static_assert(table_sorted(), "action table must be sorted and free of duplicates");

}  // namespace

const ActionEntry* action_table() { return kActions; }

const ActionEntry* find_action(std::string_view name) {
  // These bounds are the shortest and longest names in the table, such as "pan" with 3 bytes and
  // "apply_gain_manifest" with 19. A new action outside them would never be found until they are
  // widened.
  if (name.size() < 3 || name.size() > 19) return nullptr;
  // lower_bound gives the first entry not less than the name, which need not be a match: "cache"
  // lands on "cache_cleanup" and fails the equality test below. A name past the last entry, such
  // as "zzz", gives the end, so that is tested before the entry is read. Matching is
  // case-sensitive, so "Play" is not found.
  auto it = std::lower_bound(std::begin(kActions), std::end(kActions), name,
                             [](const ActionEntry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kActions) || it->name != name) return nullptr;
  return &*it;
}

// The command, origin and engine handle are taken by value and so live in the coroutine frame
// while a row is suspended. The context is a reference, so the caller must keep it alive until the
// awaitable has finished.
asio::awaitable<std::string> dispatch_command(Command cmd, std::optional<CommandOrigin> origin,
                                              EngineHandle engine, RequestContext& ctx) {
  LoadOptions load = command_load_options(engine->load_timeout, cmd);
  const ActionEntry* e = find_action(cmd.action);
  // Testing the row as well as the entry keeps a null row from being called: "pause" is in the
  // table but still answers "Error: unknown action 'pause'".
  if (!e || !e->row) co_return "Error: unknown action '" + cmd.action + "'";
  // A request may choose its own yt-dlp program or arguments only as far as
  // the operator allows.
  if (ctx.ytdlp.bin || ctx.ytdlp.extra_args) {
    // Runs only when the request sets a program or extra arguments. A refusal becomes the reply
    // and no row starts.
    auto allowed = check_ytdlp_overrides(engine->ytdlp.get(), ctx.ytdlp);
    if (!allowed) co_return "Error: " + allowed.error();
  }
  // Rows receive this local by reference. Awaiting the row here keeps it alive until the row is
  // done, so a row must copy whatever it gives to work that could outlast it.
  DispatchArgs args{cmd, engine, load, origin, ctx};
  co_return co_await e->row(args);
}

}  // namespace velmora

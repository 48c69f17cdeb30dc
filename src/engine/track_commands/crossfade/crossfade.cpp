/*
 * Swaps old tracks for a new file or object option with overlapping fades. The command resolves
 * the new file, collects the old names, and may answer at once when they already play that file.
 * It then loads the file as a check, renames and fades the old tracks under one write of the track
 * map, and starts the new sound last. That order matters: a file that cannot be found or loaded
 * leaves the old tracks untouched, and the renaming frees their names for the new track.
 */
#include "engine/track_commands/crossfade/crossfade.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include "base/duration.hpp"
#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/start_track.hpp"

namespace velmora {

namespace {

bool ends_with_opus(const std::string& file) { return ends_with_ascii_ci(file, ".opus"); }

// The old tracks' names, in map order.
std::vector<std::string> old_names(const TrackMap& map, const CrossfadeRequest& r) {
  // Without an origin object there is at most one name, and it is not looked up here, so callers
  // must handle a name the map lacks. With an object, `from` is ignored, and `from_option` narrows
  // the matches when given.
  std::vector<std::string> out;
  if (!r.from_object) {
    if (!r.from.empty()) out.push_back(r.from);
    return out;
  }
  for (const auto& [key, t] : map) {
    if (!t.play.origin || t.play.origin->object != *r.from_object) continue;
    if (r.from_option && t.play.origin->option != *r.from_option) continue;
    out.push_back(key);
  }
  return out;
}

bool streams_without_check(const CrossfadeRequest& r, const std::string& file) {
  return r.load.stream && !r.loop && !r.play.reverse && r.play.start_at == 0.0f && !r.play.loop_start &&
         !r.play.loop_end && file.rfind("bank://", 0) != 0;
}

StartTrackArgs new_track_args(const CrossfadeRequest& r, const std::string& file, float seconds) {
  StartTrackArgs a;
  a.play = r.play;
  PlayOptions& p = a.play;
  p.fadein = seconds;
  // This is the request's own timeout, zero included; the engine default used for the load check
  // stays in a local copy there.
  p.load_timeout = r.load.timeout;
  p.priority = r.load.priority;
  p.stream = r.load.stream;
  p.ytdlp = r.request.ytdlp;
  a.loop = r.loop;
  a.pre_resolved_file = file;
  return a;
}

// The command carries just the action, object and option. Levels, looping and the fade-in length
// of the crossfade are not passed on to it.
asio::awaitable<std::string> run_object_option(CrossfadeRequest r, TrackContextHandle engine) {
  RunCommandHook run = engine->hooks.run_command;
  Command cmd;
  cmd.action = "object";
  cmd.file = r.to_object;
  cmd.option = r.to_option;
  std::string reply = co_await run(engine, std::move(cmd), r.play.origin, r.request);
  co_return reply;
}

}  // namespace

float crossfade_seconds(float requested) {
  // 0.005 becomes 0.01, while infinity ends at the cap.
  if (std::isnan(requested) || requested <= 0.0f) return 0.0f;
  if (requested < 0.01f) return 0.01f;
  return static_cast<float>(std::min(static_cast<double>(requested), kMaxDurationSeconds));
}

bool is_opus_file(const std::string& path) {
  const auto ext = path_extension(path);
  return ext && ascii_iequals(*ext, "opus");
}

asio::awaitable<std::string> cmd_crossfade(CrossfadeRequest r, TrackContextHandle engine) {
  TrackContext& e = *engine;
  float seconds = crossfade_seconds(r.duration);
  const bool to_object = r.to_object.has_value();
  std::string file;
  bool new_opus = false;
  if (!to_object) {
    std::optional<std::string> resolved = resolve_file(e, r.play.file);
    if (!resolved) co_return "Error: file not found: " + r.play.file;
    file = *resolved;
    new_opus = is_opus_file(file);
  }

  std::vector<std::string> olds;
  bool old_opus = false;
  // One read of the map collects the old names, notes whether one of them is an Opus file, and
  // decides whether to skip. `olds` and `old_opus` are filled before the early returns, because
  // the steps below need them in either case.
  std::optional<std::string> skipped = e.tracks.track_map.read([&](const TrackMap& map) -> std::optional<std::string> {
    olds = old_names(map, r);
    for (const auto& n : olds) {
      auto it = map.find(n);
      if (it != map.end() && ends_with_opus(it->second.play.file)) {
        old_opus = true;
        break;
      }
    }
    if (r.force || to_object || file.empty() || olds.empty()) return std::nullopt;
    // One old track that is missing or plays another file is enough to go ahead; the skip needs
    // them all on the new file.
    for (const auto& n : olds) {
      auto it = map.find(n);
      if (it == map.end() || it->second.play.file != file) return std::nullopt;
    }
    const std::string who = r.from_object ? *r.from_object : r.from_option ? *r.from_option : r.from;
    return "OK: '" + who + "' already playing '" + file + "'; crossfade skipped (use -f/--force to override)";
  });
  if (skipped) co_return *skipped;
  // A zero-length swap that involves Opus on either side gets a short fade of 12 ms. Other formats
  // keep the immediate cut.
  if (seconds == 0.0f && (old_opus || new_opus)) seconds = 0.012f;

  if (!to_object && !streams_without_check(r, file)) {
    LoadOptions options = r.load;
    // Zero means no timeout was requested, so the engine's default applies.
    if (options.timeout.count() == 0) options.timeout = e.loading.load_timeout;
    Result<SharedAudio> loaded = co_await load_audio(load_context(engine), file, options, r.request);
    if (!loaded.ok()) co_return "Error loading file '" + file + "': " + loaded.error();
  }

  std::size_t renamed = 0;
  // The loop runs over the copied names, not over the map, because stepping aside changes the
  // map's keys. All old tracks share one start instant and one time stamp, so their fades run
  // together. Names that are no longer in the map are passed over and not counted.
  e.tracks.track_map.write([&](TrackMap& map) {
    const Instant now = std::chrono::steady_clock::now();
    const std::uint64_t millis = unix_millis_now();
    for (const auto& n : olds) {
      auto it = map.find(n);
      if (it == map.end()) continue;
      fade_to_silence(it->second, now, seconds, RampCurve::Linear);
      const std::optional<std::string> new_name = step_aside(map, n, kOldInfix, millis);
      debug_log(e.log, "cmd_crossfade: '" + n + "' fades out as '" + new_name.value_or("") + "'");
      ++renamed;
    }
  });

  std::string started;
  // Both calls get copies of what they need from `r`, so it can still be used for the reply.
  if (to_object) {
    started = co_await run_object_option(r, engine);
  } else {
    started = co_await start_track(engine, new_track_args(r, file, seconds));
  }
  // Success and failure are told apart by the reply text alone, so an error reply must begin with
  // "Error" to be passed through.
  if (started.rfind("Error", 0) == 0) co_return started;
  const std::string who = to_object ? *r.to_object : r.play.name;
  if (renamed > 0)
    co_return "OK: crossfading " + std::to_string(renamed) + " track(s) -> '" + who + "' over " +
        fixed_decimal_text(seconds, 1) + "s";
  co_return "OK: started '" + who + "' with " + fixed_decimal_text(seconds, 1) + "s fade-in (no old track to fade out)";
}

}  // namespace velmora

/*
 * Starts many tracks from one request, taken either from a JSON list or from the matches of a file
 * pattern. Both paths check the entry limit, reserve places for the whole request in one step,
 * then hand the starts to start_track one after another, each with a place split off. A list item
 * with a delay goes to a detached task instead and takes its place along. One failed start does
 * not keep the others from being tried.
 */
#include "engine/sequencing/track_lists.hpp"

#include <algorithm>
#include <cmath>

#include "base/duration.hpp"
#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "base/request_limits.hpp"
#include "base/runtime.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

namespace {

using Json = nlohmann::json;

// The pointer leads into `item` and must not outlive it. An entry that is not an object, such as
// 5, reads as having no keys and so is refused for its missing file. A key holding JSON null
// counts as present.
const Json* key(const Json& item, const char* k) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(k);
  return it == item.end() ? nullptr : &*it;
}

// A value of the wrong type counts as absent, so the text "0.5" falls back to the caller's
// default.
std::optional<float> number(const Json& item, const char* k) {
  const Json* v = key(item, k);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

std::optional<std::string> text(const Json& item, const char* k) {
  const Json* v = key(item, k);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool flag(const Json& item, const char* k) {
  const Json* v = key(item, k);
  return v && v->is_boolean() && v->get<bool>();
}

// The result can be an empty executor, so the caller must test it before use.
asio::any_io_executor task_executor(TrackContext& e) {
  if (e.services.runtime) return e.services.runtime->next_executor();
  return e.services.executor;
}

}  // namespace

ListItem read_list_item(const Json& item, std::size_t position, bool looping,
                        const std::optional<CommandOrigin>& origin) {
  ListItem out;
  // Positions count from 0: an unnamed first item becomes track_0.
  out.name = text(item, "name").value_or("track_" + std::to_string(position));
  std::optional<std::string> file = text(item, "file");
  if (!file) {
    out.refused = "Error: track " + out.name + " missing file";
    return out;
  }
  PlayOptions& p = out.start.play;
  p.name = out.name;
  p.file = *file;
  p.volume = number(item, "volume").value_or(1.0f);
  p.fadein = number(item, "fadein").value_or(0.0f);
  p.pan = number(item, "pan").value_or(0.0f);
  // A `pitch` key, even of another type, hides `semitones`.
  p.pitch = key(item, "pitch") ? number(item, "pitch").value_or(0.0f) : number(item, "semitones").value_or(0.0f);
  p.start_at = number(item, "start_at").value_or(0.0f);
  p.play_duration = number(item, "play_duration");
  p.repeat_delay = number(item, "repeat_delay");
  p.loop_start = number(item, "loop_start");
  p.loop_end = number(item, "loop_end");
  p.time_stretch = number(item, "time_stretch");
  p.occlusion = number(item, "occlusion");  // not limited: the voice limits the totals
  p.air_absorption = number(item, "air_absorption");
  p.stop_on_invalid = number(item, "stop_on_invalid");
  p.replace = flag(item, "replace");
  p.reverse = flag(item, "reverse");
  p.formant = flag(item, "formant");
  p.spatial_mode = parse_spatial_mode(text(item, "spatial_mode"));
  p.effect_preset = text(item, "effect_preset");
  p.volume_expr = text(item, "volume_expr");
  p.fadein_expr = text(item, "fadein_expr");
  p.pan_expr = text(item, "pan_expr");
  p.pitch_expr = text(item, "pitch_expr");
  p.repeat_delay_expr = text(item, "repeat_delay_expr");
  p.origin = origin;
  out.start.loop = looping;
  out.start.fadeout = p.stop_on_invalid;
  const float delay = number(item, "delay").value_or(0.0f);
  // A delay no timer can hold is refused for this item alone.
  if (!std::isfinite(delay) || static_cast<double>(delay) > kMaxDurationSeconds) {
    out.refused = "Error: track " + out.name + " has an invalid delay " + plain_decimal_text(delay);
    return out;
  }
  // A negative delay such as -3 is not refused; it means an immediate start.
  out.delay = delay > 0.0f ? delay : 0.0f;
  return out;
}

// The arguments are taken by value because the caller does not wait for this task, and references
// into its frame could dangle when the timer fires.
asio::awaitable<void> delayed_start_task(float delay, StartTrackArgs start, TrackContextHandle engine) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, seconds_to_duration(delay));
  asio::error_code ec;
  // redirect_error puts a failed wait into `ec` instead of throwing, and the start follows either
  // way.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Copied first, since the next line moves `start` away.
  const std::string name = start.play.name;
  std::string reply = co_await start_track(engine, std::move(start));
  debug_log(engine->log, "delayed_start_task: '" + name + "': " + reply);
}

asio::awaitable<std::string> start_track_list(std::vector<Json> items, bool looping,
                                              std::optional<CommandOrigin> origin, TrackContextHandle engine) {
  if (items.size() > kMaxRequestEntries) co_return too_many_entries_error(items.size());
  // A place for every entry, or none started at all.
  Result<TrackPlace> places = engine->tracks.track_places.take(items.size());
  if (!places) co_return places.error();
  std::vector<std::string> lines;
  for (std::size_t position = 0; position < items.size(); ++position) {
    ListItem item = read_list_item(items[position], position, looping, origin);
    if (item.refused) {
      lines.push_back(*item.refused);
      continue;
    }
    // Split off after the refusal check, so a refused item uses none. The place travels inside
    // `start`, so a delayed item holds it while waiting.
    item.start.place = places->split_one();
    if (item.delay > 0.0f) {
      TrackContextHandle task_engine = engine;  // the task's own handle
      asio::any_io_executor ex = task_executor(*engine);
      // An empty executor cannot run a task, so this coroutine's own is used instead.
      if (!ex) ex = co_await asio::this_coro::executor;
      // Nothing waits for the detached task, so the line below promises no more than a scheduled
      // start. Moving item.start leaves item.name and item.delay readable.
      asio::co_spawn(ex, delayed_start_task(item.delay, std::move(item.start), std::move(task_engine)), asio::detached);
      lines.push_back("OK: scheduled '" + item.name + "' with " + plain_decimal_text(item.delay) + "s delay");
      continue;
    }
    // Awaited one at a time, which keeps the replies in list order and has an undelayed item
    // finish its start before the next is read.
    std::string reply = co_await start_track(engine, std::move(item.start));
    lines.push_back(std::move(reply));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  co_return out;
}

asio::awaitable<std::string> cmd_layer(PlayOptions play, TrackContextHandle engine) {
  TrackContext& e = *engine;
  const std::string base = play.name;
  const std::string pattern = play.file;
  if (debug_log_enabled(e.log)) {
    auto opt = [](const std::optional<float>& v) {
      return v ? "Some(" + plain_decimal_text(*v) + ")" : std::string("None");
    };
    debug_log(e.log, "cmd_layer ENTER: base_name='" + base + "', file_pattern='" + pattern + "', volume=" +
                         plain_decimal_text(play.volume) + ", fadein=" + plain_decimal_text(play.fadein) +
                         ", pan=" + plain_decimal_text(play.pan) + ", pitch=" + plain_decimal_text(play.pitch) +
                         ", duration=" + opt(play.play_duration) + ", repeat_delay=" + opt(play.repeat_delay));
  }
  Result<std::vector<std::string>> found = resolve_file_all_checked(e, pattern);
  if (!found) co_return found.error();
  // Refers into `found`, which lives in the coroutine's frame and so outlasts the awaits below.
  const std::vector<std::string>& matches = found.value();
  if (matches.size() > kMaxRequestEntries) co_return too_many_entries_error(matches.size());
  // A place for every match, or none started at all.
  Result<TrackPlace> places = e.tracks.track_places.take(matches.size());
  if (!places) co_return places.error();
  debug_log(e.log, "cmd_layer: found " + std::to_string(matches.size()) + " matching files/sounds");
  if (matches.empty()) {
    debug_log(e.log, "cmd_layer: ERROR - no files or bank sounds match pattern '" + pattern + "'");
    // A pattern without matches still asks for the tracks under the base name to be stopped. A
    // pattern that fails to resolve or matches too much returned earlier and leaves them alone.
    co_await stop_existing_tracks(engine, base, play.stop_on_invalid);
    co_return "Error: no files or bank sounds match pattern '" + pattern + "'";
  }
  std::size_t started = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    StartTrackArgs a;
    a.play = play;
    // The number is the match's position, not a count of successes: with base "rain" and three
    // matches of which the second fails, rain_0 and rain_2 remain and the reply says 2.
    a.play.name = base + "_" + std::to_string(i);
    a.play.file = matches[i];
    a.play.replace = false;
    a.play.replace_on_end = false;
    a.loop = false;
    a.fadeout = play.stop_on_invalid;
    a.place = places->split_one();
    debug_log(e.log, "cmd_layer: starting track '" + a.play.name + "' from file '" + matches[i] + "'");
    const std::string name = a.play.name;
    std::string reply = co_await start_track(engine, std::move(a));
    // The reply text is the sign of success here, so start_track's replies must keep their "OK"
    // prefix for the count to hold.
    if (reply.size() >= 2 && reply.compare(0, 2, "OK") == 0)
      ++started;
    else
      debug_log(e.log, "cmd_layer: WARNING - failed to start track '" + name + "': " + reply);
  }
  std::string reply =
      "OK: layered " + std::to_string(started) + " track(s) from pattern '" + pattern + "' as '" + base + "_*'";
  debug_log(e.log, "cmd_layer: " + reply);
  co_return reply;
}

}  // namespace velmora

/*
 * Stops tracks in two ways, both through run_stop. A normal stop marks the tracks and starts their
 * fade under the map's write lock, leaves them in the map, and spawns soft_stop_task to remove
 * them after the delay. A soft stop takes them out of the map at once and sets flags that let the
 * sound run out. Targets are chosen under the same lock that changes them, so the names cannot go
 * stale in between.
 */
#include "engine/tracks/stop_tracks.hpp"

#include <algorithm>
#include <chrono>

#include "base/duration.hpp"
#include "base/log_sink.hpp"
#include "base/runtime.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/sound_end.hpp"

namespace velmora {

namespace {

bool is_pattern(const std::string& n) { return n.find('*') != std::string::npos; }

// A text shorter than the prefix does not match, and an empty prefix matches every text.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

using SinkList = std::vector<std::shared_ptr<audio::Sink>>;

void stop_sinks(const Track& t) {
  if (t.sink) t.sink->stop();
  t.extra_sinks->read([](const SinkList& v) {
    for (const auto& s : v)
      if (s) s->stop();
  });
}

void clear_repeats(const Track& t) {
  t.auto_repeat->set(false);
  t.rapid_active->store(false);
}

}  // namespace

// Marks the track and starts its end, but leaves the map alone; removal is the task of
// soft_stop_task. The stopping flag is what free_name_of_stopped_track looks for when a new start
// wants the name.
void begin_hard_stop(const Track& t, float fadeout) {
  end_music_sequence_at_intro(t);
  t.stopping->store(true);
  // Where the sound ends, for a phase that follows it; a stopped intro has
  // ended its sequence and is followed by nothing.
  const bool intro = t.end_action->read([](const std::optional<MusicEndAction>& a) { return a && a->mode == 0; });
  if (t.sound_end && !intro) t.sound_end->finish_after(fadeout > 0.0f ? static_cast<double>(fadeout) : 0.0);
  // A fade time of zero, below zero or NaN fails this test and the sinks stop at once.
  if (fadeout > 0.0f) {
    const auto now = std::chrono::steady_clock::now();
    TimedRamp r;
    // The ramp begins at the gain the track has now, so a stop in the middle of another fade goes
    // on from that level.
    r.from = current_fade_gain(t, now);
    r.start = now;
    r.to = 0.0f;
    r.seconds = fadeout;
    r.curve = static_cast<std::uint8_t>(RampCurve::Unset);
    t.volume_fade->set(r);
  } else {
    stop_sinks(t);
  }
}

std::chrono::nanoseconds removal_delay(float fadeout) {
  // A fade of 2 gives 2.1 s; -1 or NaN counts as 0 and gives 0.1 s.
  const double f = fadeout > 0.0f ? static_cast<double>(fadeout) : 0.0;
  return seconds_to_duration(f + 0.1);
}

// This is the second half of a normal stop, in spite of its name. It runs detached, so it takes
// its list by value and finds the tracks anew after the wait.
asio::awaitable<void> soft_stop_task(std::vector<std::pair<std::string, std::uint64_t>> list, float fadeout,
                                     TrackContextHandle engine) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, removal_delay(fadeout));
  asio::error_code ec;
  // The error goes to ec instead of being thrown, and it is not looked at, so the removal runs
  // even if the wait ends early.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Declared outside the lock so that the removed tracks are destroyed only after the write lock
  // is released.
  std::vector<Track> removed;
  engine->tracks.track_map.write([&](TrackMap& m) {
    for (const auto& [name, id] : list) {
      auto it = m.find(name);
      // A track a new start has stepped aside is found by its instance.
      if (it == m.end() || it->second.instance_id != id)
        it = std::find_if(m.begin(), m.end(), [id = id](const auto& kv) { return kv.second.instance_id == id; });
      // The instance has already left the map, for example through an overlapping stop. A newer
      // track under the same name has another id and stays untouched.
      if (it == m.end()) continue;
      stop_sinks(it->second);
      removed.push_back(std::move(it->second));
      m.erase(it);
    }
  });
}

namespace {

// Target names by the rule; `every` makes "all" and "" select every track.
// Returns false for an exact name that is not in the map.
bool choose_targets(const TrackMap& m, const std::string& name, bool every, std::vector<std::string>& out,
                    bool& pattern) {
  // A pattern counts as found even when it matches nothing, which makes the caller answer "nothing
  // to stop" instead of an error. The names are copied out because the caller may erase entries
  // while it walks them.
  pattern = every || is_pattern(name);
  if (pattern) {
    const std::string prefix = every ? std::string() : pattern_prefix(name);
    for (const auto& [key, t] : m)
      if (starts_with(key, prefix)) out.push_back(key);
    return true;
  }
  if (m.count(name) == 0) return false;
  out.push_back(name);
  return true;
}

asio::awaitable<std::string> run_stop(std::string name, float fadeout, bool soft, TrackContextHandle engine,
                                      bool every) {
  TrackContext& e = *engine;
  std::vector<std::string> targets;
  bool pattern = false;
  bool found = true;
  if (!soft) {
    std::vector<std::pair<std::string, std::uint64_t>> list;
    e.tracks.track_map.write([&](TrackMap& m) {
      found = choose_targets(m, name, every, targets, pattern);
      if (!found) return;
      for (const auto& n : targets) {
        // The name was collected under this same lock, so the lookup cannot fail.
        Track& t = m.at(n);
        // The id is kept beside the name because the track may be renamed, or its name reused,
        // before the removal task wakes.
        list.emplace_back(n, t.instance_id);
        clear_repeats(t);
        begin_hard_stop(t, fadeout);
      }
    });
    if (!found) co_return "Error: '" + name + "' not found";
    asio::any_io_executor ex = e.services.runtime ? e.services.runtime->next_executor() : e.services.executor;
    // With neither a runtime nor a service executor, the removal runs on the executor of this
    // coroutine.
    if (!ex) ex = co_await asio::this_coro::executor;
    // Detached, so the reply is given while the tracks may still be fading.
    asio::co_spawn(ex, soft_stop_task(std::move(list), fadeout, engine), asio::detached);
    std::string reply = targets.empty() && pattern ? std::string("OK: nothing to stop")
                                                   : "OK: stopped " + std::to_string(targets.size()) + " track(s)";
    debug_log(e.log, "cmd_stop: " + reply);
    co_return reply;
  }
  std::vector<Track> removed;
  e.tracks.track_map.write([&](TrackMap& m) {
    found = choose_targets(m, name, every, targets, pattern);
    if (!found) return;
    for (const auto& n : targets) {
      auto it = m.find(n);
      // The handle is moved out before the erase, and the flags below are set through it. They
      // reach the playing sound because its cells are shared between handles.
      Track t = std::move(it->second);
      m.erase(it);
      end_music_sequence_at_intro(t);
      clear_repeats(t);
      t.soft_stop->set(true);
      // A looping track plays out its current pass.
      t.finish_loop->store(true);
      removed.push_back(std::move(t));
    }
  });
  if (!found) co_return "Error: '" + name + "' not found";
  // The handles are dropped here, after the lock is released and before the wait, not at the end
  // of the coroutine.
  removed.clear();
  {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::string reply = targets.empty() && pattern ? std::string("OK: nothing to stop")
                                                 : "OK: soft stopped " + std::to_string(targets.size()) + " track(s)";
  debug_log(e.log, "cmd_stop (soft): " + reply);
  co_return reply;
}

}  // namespace

asio::awaitable<std::string> cmd_stop(std::string name, float fadeout, bool soft, TrackContextHandle engine) {
  // Worked out before the name is moved into the call below.
  const bool every = name.empty() || name == "all";
  co_return co_await run_stop(std::move(name), fadeout, soft, std::move(engine), every);
}

asio::awaitable<std::string> stop_tracks_by_rule(std::string name, float fadeout, bool soft,
                                                 TrackContextHandle engine) {
  co_return co_await run_stop(std::move(name), fadeout, soft, std::move(engine), false);
}

asio::awaitable<void> stop_existing_tracks(TrackContextHandle engine, std::string name, std::optional<float> fadeout) {
  // Written as a negated comparison so that NaN is turned away along with negative times.
  if (!fadeout || !(*fadeout >= 0.0f)) co_return;
  // The read lock is gone before the stop takes the write lock. If the track vanishes in between,
  // the stop only returns a "not found" reply, which is dropped.
  const bool in_way = engine->tracks.track_map.read([&](const TrackMap& m) {
    if (is_pattern(name)) {
      const std::string prefix = pattern_prefix(name);
      for (const auto& [key, t] : m)
        if (starts_with(key, prefix)) return true;
      return false;
    }
    return m.count(name) != 0;
  });
  if (!in_way) co_return;
  // This waits until the tracks are marked and their fade has begun, not until they are removed,
  // so their names can still be in the map afterwards.
  std::string reply = co_await stop_tracks_by_rule(std::move(name), *fadeout, false, engine);
  (void)reply;
}

}  // namespace velmora

#include "engine/sequencing/music.hpp"

#include <chrono>

#include "base/log_sink.hpp"
#include "base/runtime.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/sound_end.hpp"
#include "engine/tracks/step_aside.hpp"
#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/track_loading.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

namespace {

bool is_error(const std::string& reply) { return reply.size() >= 5 && reply.compare(0, 5, "Error") == 0; }

asio::any_io_executor task_executor(TrackContext& e) {
  if (e.services.runtime) return e.services.runtime->next_executor();
  return e.services.executor;
}

// Where a phase's sound ends, on the engine's output.
std::shared_ptr<SoundEnd> new_sound_end(TrackContext& e) {
  std::shared_ptr<const audio::RenderClock> clock;
  std::uint32_t rate = 48000;
  if (std::shared_ptr<audio::Mixer> mixer = e.output.current_handle().mixer()) {
    clock = mixer->render_clock();
    rate = mixer->sample_rate();
  }
  return std::make_shared<SoundEnd>(std::move(clock), rate);
}

// The next phase, built and loaded now, sounds from the frame where the
// one before it ends and takes the name when that one's sound has ended.
void start_at_seam(StartTrackArgs& next, TrackContextHandle engine, const std::string& name, const AliveFlag& alive,
                   std::uint64_t before_id, std::shared_ptr<SoundEnd> before_end, bool take_alive) {
  next.start_at_end_of = before_end;
  next.before_register = [engine, name, alive, before_id, before_end, take_alive](Track) {
    return wait_for_seam(name, engine, alive, before_id, before_end, take_alive);
  };
}

// Marks the track as the sequence's main part and arms the outro.
void arm_main(const TrackContextHandle& engine, const std::string& name, const PlayOptions& shared,
              const std::optional<std::string>& outro, const AliveFlag& alive, const asio::any_io_executor& here) {
  std::optional<Track> t = find_track(*engine, name);
  if (!t) return;
  set_track_end_action(*t->end_action, 1, outro, alive);
  if (!outro) return;
  StartTrackArgs args = music_outro_args(shared, *outro, t->volume->get(), t->pan->load(), t->semitones->get());
  // The outro takes over the main part's name and its place under the track
  // limit.
  args.place = t->held_place;
  if (t->sound_end) start_at_seam(args, engine, name, alive, t->instance_id, t->sound_end, true);
  spawn_music_outro(engine, name, t->instance_id, std::move(args), alive, here);
}

// The refusal of a part whose file text resolves to no file, with what a
// start does then (the stop of what holds the name, by `stop_on_invalid`);
// none when it resolves. A check only: the part resolves again when it
// starts, so a pattern may pick another match then.
asio::awaitable<std::optional<std::string>> unresolved_part(TrackContextHandle engine, const MusicRequest& r,
                                                            const std::string& file) {
  Result<std::optional<std::string>> found = resolve_track_file(*engine, file);
  if (found && *found) co_return std::nullopt;
  co_await stop_existing_tracks(engine, r.play.name, r.play.stop_on_invalid);
  co_return found ? "Error: file not found: " + file : found.error();
}

// The first part that would find no file when its turn came, in playing
// order: the request is refused before anything starts.
asio::awaitable<std::optional<std::string>> unresolved_parts(TrackContextHandle engine, const MusicRequest& r) {
  for (const std::optional<std::string>& part : {r.intro, std::optional<std::string>(r.main), r.outro}) {
    if (!part) continue;
    if (std::optional<std::string> refused = co_await unresolved_part(engine, r, *part)) co_return refused;
  }
  co_return std::nullopt;
}

StartTrackArgs phase_args(const MusicRequest& r) {
  StartTrackArgs a;
  a.play = r.play;
  a.play.repeat_delay.reset();
  a.play.repeat_delay_expr.reset();
  a.play.replace_on_end = false;
  a.fadeout = r.play.stop_on_invalid;
  return a;
}

}  // namespace

StartTrackArgs music_intro_args(const MusicRequest& r) {
  StartTrackArgs a = phase_args(r);
  a.play.file = r.intro.value_or("");
  a.play.start_at = 0.0f;
  a.play.play_duration.reset();
  a.play.loop_start.reset();
  a.play.loop_end.reset();
  a.play.reverse = false;
  a.loop = false;
  return a;
}

StartTrackArgs music_main_args(const MusicRequest& r) {
  StartTrackArgs a = phase_args(r);
  a.play.file = r.main;
  a.loop = r.loop;
  return a;
}

StartTrackArgs music_outro_args(const PlayOptions& shared, const std::string& outro, float volume, float pan,
                                float semitones) {
  StartTrackArgs a;
  a.play = shared;
  a.play.file = outro;
  a.play.volume = volume;
  a.play.pan = pan;
  a.play.pitch = semitones;
  a.play.fadein = 0.0f;
  a.play.start_at = 0.0f;
  a.play.volume_expr.reset();
  a.play.fadein_expr.reset();
  a.play.pan_expr.reset();
  a.play.pitch_expr.reset();
  a.play.play_duration.reset();
  a.play.loop_start.reset();
  a.play.loop_end.reset();
  a.play.stop_on_invalid.reset();
  a.play.repeat_delay.reset();
  a.play.repeat_delay_expr.reset();
  a.play.replace = false;
  a.play.replace_on_end = false;
  a.play.reverse = false;
  a.loop = false;
  return a;
}

asio::awaitable<bool> wait_for_seam(std::string name, TrackContextHandle engine, AliveFlag alive,
                                    std::uint64_t before_id, std::shared_ptr<SoundEnd> before_end, bool take_alive) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The phase before, as last seen under the name (its cells are shared).
  std::optional<Track> seen;
  for (;;) {
    if (!alive->load()) co_return false;
    // 1: the name is free for the next phase, -1: it never will be.
    const int state = engine->tracks.track_map.write([&](TrackMap& m) {
      auto it = m.find(name);
      if (it == m.end()) {
        if (before_end->finished()) return 1;
        // A soft stop freed the name and lets the sound play out; anything
        // else that took it away without its sound ending replaced it.
        return seen && seen->soft_stop->get() ? 0 : -1;
      }
      if (it->second.instance_id != before_id) return -1;
      seen = it->second;
      if (!before_end->finished()) return 0;
      // Its sound has ended: whatever it still rings (an effect's tail)
      // goes on under another name.
      step_aside(m, name, kOldInfix, unix_millis_now());
      return 1;
    });
    if (state < 0) co_return false;
    if (state > 0) {
      if (!take_alive) co_return alive->load();
      bool expected = true;
      co_return alive->compare_exchange_strong(expected, false);
    }
    timer.expires_after(std::chrono::milliseconds(10));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<bool> wait_track_end(std::string name, TrackContextHandle engine, AliveFlag alive,
                                     std::uint64_t instance_id) {
  if (!alive->load()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const int state = engine->tracks.track_map.read([&](const TrackMap& m) {
      auto it = m.find(name);
      if (it == m.end()) return 1;
      return it->second.instance_id == instance_id ? 0 : -1;
    });
    if (state != 0) co_return state > 0;
    timer.expires_after(std::chrono::milliseconds(10));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!alive->load()) co_return false;
  }
}

asio::awaitable<void> music_main_task(std::string name, StartTrackArgs main, std::optional<std::string> outro,
                                      TrackContextHandle engine, AliveFlag alive, std::uint64_t intro_id,
                                      std::shared_ptr<SoundEnd> intro_end) {
  if (!alive->load()) co_return;
  const PlayOptions shared = main.play;
  main.publish_end = new_sound_end(*engine);
  // The main part takes over the intro's name and, while the intro is still
  // there, its place under the track limit.
  engine->tracks.track_map.read([&](const TrackMap& m) {
    auto it = m.find(name);
    if (it != m.end() && it->second.instance_id == intro_id) main.place = it->second.held_place;
  });
  if (intro_end) {
    start_at_seam(main, engine, name, alive, intro_id, std::move(intro_end), false);
  } else {
    const bool ended = co_await wait_track_end(name, engine, alive, intro_id);
    if (!ended || !alive->load()) co_return;
  }
  std::string reply = co_await start_track(engine, std::move(main));
  if (is_error(reply)) {
    debug_log(engine->log, "music_main_task: '" + name + "' main part not started: " + reply);
    if (reply.rfind("Error: too many tracks (", 0) == 0 || reply.rfind("Error: not enough memory for ", 0) == 0)
      error_log(engine->log, "music '" + name + "': main part skipped: " + reply);
    co_return;
  }
  arm_main(engine, name, shared, outro, alive, co_await asio::this_coro::executor);
}

void spawn_music_outro(const TrackContextHandle& engine, std::string name, std::uint64_t main_id, StartTrackArgs outro,
                       AliveFlag alive, asio::any_io_executor fallback) {
  TrackContextHandle task_engine = engine;
  asio::any_io_executor ex = task_executor(*engine);
  if (!ex) ex = std::move(fallback);
  asio::co_spawn(ex,
                 music_outro_task(std::move(name), main_id, std::move(outro), std::move(task_engine), std::move(alive)),
                 asio::detached);
}

asio::awaitable<void> music_outro_task(std::string name, std::uint64_t main_id, StartTrackArgs outro,
                                       TrackContextHandle engine, AliveFlag alive) {
  if (!outro.before_register) {
    // No seam to start at: after the main part has left the map.
    const bool ended = co_await wait_track_end(name, engine, alive, main_id);
    if (!ended) co_return;
    bool expected = true;
    if (!alive->compare_exchange_strong(expected, false)) co_return;
  }
  std::string reply = co_await start_track(engine, std::move(outro));
  if (is_error(reply)) {
    debug_log(engine->log, "music_outro_task: '" + name + "' outro not started: " + reply);
    if (reply.rfind("Error: too many tracks (", 0) == 0 || reply.rfind("Error: not enough memory for ", 0) == 0)
      error_log(engine->log, "music '" + name + "': outro skipped: " + reply);
    co_return;
  }
  if (std::optional<Track> t = find_track(*engine, name)) set_track_end_action(*t->end_action, 2, std::nullopt, alive);
}

asio::awaitable<std::string> cmd_music(MusicRequest r, TrackContextHandle engine) {
  TrackContext& e = *engine;
  if (r.intro && r.intro->empty()) r.intro.reset();
  if (r.outro && r.outro->empty()) r.outro.reset();
  const std::string name = r.play.name;
  if (name.empty()) co_return std::string("Error: name is required for music");
  if (r.main.empty()) co_return std::string("Error: main file is required for music");
  AliveFlag alive = std::make_shared<std::atomic<bool>>(true);
  const bool taken = e.tracks.track_map.read([&](const TrackMap& m) {
    auto it = m.find(name);
    return it != m.end() && !it->second.stopping->load();
  });
  if (taken && !r.play.replace) co_return "Error: '" + name + "' already exists";
  if (std::optional<std::string> refused = co_await unresolved_parts(engine, r)) co_return *refused;

  if (!r.intro) {
    StartTrackArgs main = music_main_args(r);
    main.publish_end = new_sound_end(e);
    const PlayOptions shared = main.play;
    std::string reply = co_await start_track(engine, std::move(main));
    if (is_error(reply)) co_return reply;
    arm_main(engine, name, shared, r.outro, alive, co_await asio::this_coro::executor);
    co_return reply;
  }

  StartTrackArgs intro_args = music_intro_args(r);
  std::shared_ptr<SoundEnd> intro_end = new_sound_end(e);
  intro_args.publish_end = intro_end;
  std::string reply = co_await start_track(engine, std::move(intro_args));
  if (is_error(reply)) co_return reply;
  std::optional<Track> intro = find_track(e, name);
  if (!intro) co_return "Error: intro track '" + name + "' not found after start";
  set_track_end_action(*intro->end_action, 0, r.outro, alive);
  asio::any_io_executor ex = task_executor(e);
  if (!ex) ex = co_await asio::this_coro::executor;
  TrackContextHandle task_engine = engine;
  asio::co_spawn(
      ex,
      music_main_task(name, music_main_args(r), r.outro, std::move(task_engine), alive, intro->instance_id, intro_end),
      asio::detached);
  co_return "OK: music '" + name + "' starting intro then main" + (r.outro ? " (outro armed)" : "");
}

}  // namespace velmora

#include "engine/sequencing/rapid_scheduler.hpp"

#include <cmath>
#include <random>

#include "base/log_sink.hpp"
#include "base/runtime.hpp"
#include "engine/sequencing/rapid_values.hpp"
#include "engine/tracks/refusal_log.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/track_loading.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

RapidWake rapid_wake_check(const RapidSchedule& s, bool registered, Instant now, Instant due) {
  if (!s.group.rapid_active->load()) return RapidWake::FlagCleared;
  if (s.stop_time && (now >= *s.stop_time || due >= *s.stop_time)) return RapidWake::DeadlineReached;
  if (!registered) return RapidWake::MissingOrReplaced;
  const bool hold = s.group.tie->read([&](const std::optional<TieLink>& t) { return rapid_tie_holds_back(t, now); });
  return hold ? RapidWake::HoldBack : RapidWake::Fire;
}

float rapid_next_delay(const RapidSchedule& s) {
  if (s.play.repeat_delay_expr) return pick_random_from_list(s.play.repeat_delay_expr, s.interval);
  return s.interval;
}

namespace {

bool registered(const RapidSchedule& s, TrackContext& e) {
  return e.tracks.track_map.read([&](const TrackMap& m) { return same_instance(m, s.name, s.instance_id); });
}

bool still_wanted(const RapidSchedule& s, TrackContext& e) { return s.group.rapid_active->load() && registered(s, e); }

// Sleeps until `until` in slices, looking at the group after each; false
// when the group is no longer wanted.
asio::awaitable<bool> sleep_watching(asio::steady_timer& timer, Instant until, const RapidSchedule& s,
                                     TrackContext& e) {
  asio::error_code ec;
  for (;;) {
    const auto slice = rapid_sleep_slice(std::chrono::steady_clock::now(), until);
    if (slice == std::chrono::nanoseconds::zero()) co_return true;
    timer.expires_after(slice);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!still_wanted(s, e)) co_return false;
  }
}

// The prepared clip of a match for a shot shifted by `shift` semitones (a
// formant group): from the shelf when it was prepared that way, else loaded
// (through the decode cache) and prepared, and shelved.
asio::awaitable<Result<PreparedClip>> clip_for_shot(RapidSchedule& s, TrackContextHandle engine, std::string source,
                                                    ClipSettings settings, float shift) {
  std::optional<PreparedClip> shelved = s.clips->find(source);
  if (shelved && (!settings.formant || shelved->shift == shift)) co_return std::move(*shelved);
  Result<SharedAudio> loaded =
      co_await load_audio_for_track(load_context(engine), source, s.ytdlp, s.load_timeout, s.play.priority);
  if (!loaded.ok()) co_return err(loaded.error());
  SharedAudio audio = std::move(loaded.value());
  Result<PreparedClip> prepared = co_await prepare_clip(engine, source, std::move(audio), settings, shift);
  if (!prepared.ok()) co_return prepared;
  s.clips->put(prepared.value());
  co_return prepared;
}

void log_stop(const LogSink& log, RapidWake why, const std::string& name) {
  switch (why) {
    case RapidWake::FlagCleared: debug_log(log, "rapid scheduler stop: '" + name + "' rapid_flag cleared"); break;
    case RapidWake::DeadlineReached: debug_log(log, "rapid scheduler stop: '" + name + "' deadline reached"); break;
    case RapidWake::MissingOrReplaced:
      debug_log(log, "rapid scheduler stop: '" + name + "' missing or replaced");
      break;
    default: break;
  }
}

}  // namespace

asio::awaitable<void> rapid_scheduler(RapidSchedule s, TrackContextHandle engine) {
  TrackContext& e = *engine;
  const Track& g = s.group;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  asio::error_code ec;
  debug_log(e.log, "rapid scheduler start: name='" + s.name + "' deadline=" + instant_debug_text(s.stop_time));
  Instant due = s.first_due;
  std::chrono::nanoseconds current =
      std::max<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now(), kRapidMinDelay);
  std::mt19937_64& random = track_random();
  RefusalLog refusals;  // shots the budget or the track limit refuses
  const std::string skipped = "rapid '" + s.name + "': shot skipped";
  for (;;) {
    // Arm.
    g.next_fire->set(due);
    co_await sleep_watching(timer, due - kRapidLead, s, e);
    Instant now = std::chrono::steady_clock::now();
    const RapidWake wake = rapid_wake_check(s, registered(s, e), now, due);
    if (wake == RapidWake::HoldBack) {
      timer.expires_after(kRapidHoldBackWait);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      due = std::chrono::steady_clock::now() + current;
      continue;
    }
    if (wake != RapidWake::Fire) {
      if (wake == RapidWake::DeadlineReached) g.rapid_active->store(false);
      log_stop(e.log, wake, s.name);
      break;
    }
    // A grid point more than one delay past is skipped, not fired late.
    rapid_skip_missed(due, current, now);

    // Load and prepare.
    if (s.matches.empty()) break;
    std::uniform_int_distribution<std::size_t> pick(0, s.matches.size() - 1);
    const std::string source = s.matches[pick(random)];
    ClipSettings settings;
    settings.speed = g.play.time_stretch ? std::max(*g.play.time_stretch, 0.0001f) : 1.0f;
    settings.formant = g.formant->get();
    settings.reverse = s.play.reverse;
    now = std::chrono::steady_clock::now();
    float semis = 0.0f;
    if (!g.pitch_override->load() && s.play.pitch_expr)
      semis = pick_random_from_list(s.play.pitch_expr, g.semitones->get());
    else
      semis = current_pitch_semitones(g, now);
    g.semitones->set(semis);
    // A place under the track limit, then the clip; a refused shot is
    // skipped and the next one waits for its own time.
    Result<SharedTrackPlace> place = e.tracks.track_places.take_shared();
    Result<PreparedClip> clip = err(place ? std::string() : place.error());
    if (place) clip = co_await clip_for_shot(s, engine, source, settings, semis);
    if (!clip) {
      refusals.refused(e.log, skipped, clip.error());
      due += current;  // the same delay again
      continue;
    }
    refusals.succeeded();
    const float ratio = (semis == 0.0f || settings.formant) ? 1.0f : std::exp2(semis / 12.0f);
    g.pitch_ratio->set(ratio);
    const float volume = pick_random_from_list(s.play.volume_expr, s.play.volume);
    g.volume->set(volume);
    const float gain = volume * e.tracks.global_sound_volume.get();
    g.effective_gain->store(gain > 0.0f ? gain : 0.0f);
    g.pan->store(pick_random_from_list(s.play.pan_expr, s.play.pan));
    // The voice runs at the group's rate: the mix brings every shot to it.

    // Start it on a sink of its own, to sound at its due instant.
    const ShotRegion region = rapid_shot_region(clip->samples->size(), clip->channels, clip->rate, s.play.start_at,
                                                s.play.loop_start, s.play.loop_end);
    // The group's mix makes room for it (the oldest of 256 shots stops; the
    // chains ring on).
    const std::chrono::nanoseconds next = rapid_delay(rapid_next_delay(s));
    const Instant next_due = due + next;
    {
      ShotStart shot;
      shot.samples = clip->samples;
      shot.channels = clip->channels;
      shot.rate = clip->rate;
      shot.start = region.start;
      shot.end = region.end;
      shot.speed = ratio;
      shot.due = due;
      shot.on_grid = true;
      shot.cursor = make_atomic<std::uint64_t>(region.start);
      shot.place = std::move(place.value());
      Atomic<bool> withdrawn = make_atomic<bool>(false);
      play_shot(e, g, std::move(shot), s.anchor, withdrawn);
      // Commit just before it sounds: the next due instant replaces this one
      // in next_fire under the cell's lock, unless the group was stopped or
      // replaced meanwhile (a replacement reads next_fire and clears the run
      // flag under the same lock), and then the shot is taken back.
      bool committed = co_await sleep_watching(timer, due - kRapidCommitMargin, s, e);
      if (committed) {
        committed = g.next_fire->write([&](std::optional<Instant>& nf) {
          if (!g.rapid_active->load()) return false;
          nf = next_due;
          return true;
        });
      }
      if (!committed) {
        withdrawn->store(true);
        now = std::chrono::steady_clock::now();
        const RapidWake why = rapid_wake_check(s, registered(s, e), now, due);
        log_stop(e.log, why == RapidWake::Fire || why == RapidWake::HoldBack ? RapidWake::FlagCleared : why, s.name);
        break;
      }
    }
    current = next;
    due = next_due;
  }
  g.next_fire->set(std::nullopt);
  if (s.state) s.state->anchors.write([&](auto& m) { m.erase(s.instance_id); });
}

asio::awaitable<void> rapid_track_task(Track group, TrackContextHandle engine, ControlOptions options) {
  co_await update_track_effects(std::move(group), std::move(engine), std::move(options));
}

void spawn_rapid_tasks(const TrackContextHandle& engine, Track group, ControlOptions options, RapidSchedule schedule,
                       asio::any_io_executor fallback) {
  auto pick = [&]() -> asio::any_io_executor {
    asio::any_io_executor ex =
        engine->services.runtime ? engine->services.runtime->next_executor() : engine->services.executor;
    return ex ? ex : fallback;
  };
  asio::any_io_executor control_ex = pick();
  asio::any_io_executor schedule_ex = pick();
  if (!control_ex || !schedule_ex) return;
  asio::co_spawn(control_ex, rapid_track_task(std::move(group), engine, std::move(options)), asio::detached);
  asio::co_spawn(schedule_ex, rapid_scheduler(std::move(schedule), engine), asio::detached);
}

}  // namespace velmora

/*
 * Brings paused tracks to where they would stand had they kept playing. Under one read of the
 * track map, each selected track is reduced to plain figures and judged by `decide_time_resume`;
 * it is then counted, resumed in place, or copied into a list of removals, restarts or playlist
 * walks. After that read ends, the walks load files to learn their lengths and turn into restarts
 * or gap waits, and the lists are carried out. The copies are needed because loading and starting
 * suspend the coroutine, which cannot happen inside the read's callback.
 */
#include "engine/track_commands/timeresume/timeresume.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/duration.hpp"
#include "base/log_sink.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/target_select.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

namespace {

float seconds_between(Instant from, Instant to) {
  if (to <= from) return 0.0f;
  return std::chrono::duration<float>(to - from).count();
}

bool is_number(const std::optional<float>& v) { return v && !std::isnan(*v); }

// The end of the sound: its length, or its loop end when that is earlier.
float sound_end(float total, const std::optional<float>& loop_end) {
  // A NaN loop end counts as none given, so the length alone decides.
  return is_number(loop_end) ? std::min(total, *loop_end) : total;
}

}  // namespace

// The order of the tests matters. A track that is not paused is left alone, one that cannot seek
// is resumed even if its deadline has passed, and an expired deadline removes the track before any
// position is worked out.
TimeResumeDecision decide_time_resume(const TimeResumeFigures& f, Instant now) {
  TimeResumeDecision d;
  if (!f.paused_at) return d;
  if (f.streaming || !f.has_samples) {
    d.kind = TimeResumeKind::ResumeInPlace;
    return d;
  }
  if (f.stop_deadline && *f.stop_deadline <= now) {
    d.kind = TimeResumeKind::Remove;
    return d;
  }
  const float paused = seconds_between(*f.paused_at, now);
  // A rate or channel count of zero becomes 1, so the divisions below stay defined.
  const float rate = f.rate == 0 ? 1.0f : static_cast<float>(f.rate);
  const float channels = f.channels == 0 ? 1.0f : static_cast<float>(f.channels);
  const float total = static_cast<float>(f.sample_count) / channels / rate;
  // The cursor counts two output samples per frame whatever the sound's own channel count, hence
  // the half: 96000 at a rate of 48000 is 1 s.
  const float position = static_cast<float>(f.play_position) * 0.5f / rate;
  float next = position + paused;
  if (f.stop_deadline) d.left = seconds_between(now, *f.stop_deadline);

  if (f.looping) {
    // A loop goes back to its loop start, 0 when none was given.
    float start = f.loop_start ? *f.loop_start : 0.0f;
    if (std::isnan(start)) start = 0.0f;
    start = std::max(start, 0.0f);
    float end = sound_end(total, f.loop_end);
    // A loop end at or before the loop start is ignored, and the loop then runs to the end of the
    // sound.
    if (!(end > start)) end = total;
    if (next >= end) {
      // The floor keeps the divisor of `fmod` above zero when the loop start lies at or past the
      // end of the sound.
      const float length = std::max(end - start, 0.001f);
      // With a loop from 2 s to 10 s, a track paused at 8 s for 13 s reaches 21 s; that is 19 s
      // past the start, 3 s beyond two full loops of 8 s, so it restarts at 5 s.
      float r = std::fmod(next - start, length);
      if (r < 0.0f) r += length;
      next = start + r;
    }
    d.kind = TimeResumeKind::Restart;
    d.position = next;
    return d;
  }
  const float end = sound_end(total, f.loop_end);
  if (next < end) {
    d.kind = TimeResumeKind::Restart;
    d.position = next;
  } else if (f.auto_repeat) {
    d.kind = TimeResumeKind::Walk;
    d.position = position;
    d.end = end;
    d.paused = paused;
  } else {
    d.kind = TimeResumeKind::Remove;
  }
  return d;
}

PlaylistWalk start_playlist_walk(const TimeResumeDecision& walk, std::optional<float> repeat_delay) {
  PlaylistWalk w;
  // The current sound uses up its remaining part of the pause first: at 50 s of 60 s with a pause
  // of 100 s, 90 s are left to walk.
  w.rest = walk.paused - std::max(walk.end - walk.position, 0.0f);
  w.gap = repeat_delay ? std::max(*repeat_delay, 0.0f) : 0.0f;
  return w;
}

WalkStep walk_through_gap(PlaylistWalk& w) {
  WalkStep s;
  if (w.gap > 0.0f) {
    // A gap exactly as long as the rest is used up, and the next file then starts at 0.
    if (w.gap > w.rest) {
      s.kind = WalkStepKind::GapWait;
      s.gap = w.gap;
      s.spent = std::max(w.rest, 0.0f);
      return s;
    }
    w.rest -= w.gap;
  }
  return s;
}

WalkStep walk_through_file(PlaylistWalk& w, std::optional<float> length) {
  WalkStep s;
  // Without a usable length there is nothing to subtract, so the walk ends at the start of this
  // file. The negated comparison also catches NaN.
  if (!length || !(*length > 0.0f)) {
    s.kind = WalkStepKind::Restart;
    return s;
  }
  // With 90 s left, a 5 s gap and a 40 s file leave 45 s; another 5 s gap leaves 40 s, so a 60 s
  // file restarts at 40 s.
  if (*length > w.rest) {
    s.kind = WalkStepKind::Restart;
    s.position = std::max(w.rest, 0.0f);
    return s;
  }
  w.rest -= *length;
  return s;
}

namespace {

// What a new start of the track needs, copied from it.
struct RestartRecord {
  std::string name;
  std::string file_text;  // its pattern, else the file now playing
  std::string file;       // the file to play
  float position = 0.0f;
  std::optional<float> left;
  PlayOptions carried;  // the settings carried over
  bool looping = false;
  bool auto_repeat = false;
};

struct WalkRecord {
  RestartRecord restart;
  TimeResumeDecision walk;
  std::optional<float> repeat_delay;
  std::optional<std::string> repeat_delay_expr;
};

struct GapWait {
  std::string name;
  float gap = 0.0f;
  float spent = 0.0f;
};

void set_sinks_paused(const Track& t, bool paused) {
  if (t.sink) t.sink->set_paused(paused);
  t.extra_sinks->read([&](const std::vector<std::shared_ptr<audio::Sink>>& sinks) {
    for (const auto& s : sinks)
      if (s) s->set_paused(paused);
  });
}

// Stopping comes before unpausing, since a sink unpaused first could go on with its old sound in
// between.
void stop_and_unpause_sinks(const Track& t) {
  auto one = [](const std::shared_ptr<audio::Sink>& s) {
    if (!s) return;
    s->stop();
    s->set_paused(false);
  };
  one(t.sink);
  t.extra_sinks->read([&](const std::vector<std::shared_ptr<audio::Sink>>& sinks) {
    for (const auto& s : sinks) one(s);
  });
}

// The cells are read one by one, so the figures are a copy to decide on, not a single atomic view
// of the track.
TimeResumeFigures figures_of(const Track& t) {
  TimeResumeFigures f;
  f.paused_at = t.paused_at->get();
  f.stop_deadline = t.deadline->get();
  f.streaming = t.streaming;
  f.has_samples = t.samples && !t.samples->empty();
  f.play_position = t.cursor->load();
  f.sample_count = t.current_len->get();
  f.channels = t.current_channels->get();
  f.rate = t.current_rate->get();
  f.looping = t.looping;
  f.loop_start = t.loop_start;
  f.loop_end = t.loop_end;
  f.auto_repeat = t.auto_repeat->get();
  return f;
}

// Settings that can change during play are read from the track's cells, so later commands are
// kept; expressions, reverse, priority and the like come from the options stored in `play`.
RestartRecord restart_record(const std::string& name, const Track& t, float position, std::optional<float> left) {
  RestartRecord r;
  r.name = name;
  const std::string current = t.current_file->get();
  r.file_text = t.repeat_pattern->get().value_or(current);
  r.file = current;
  r.position = position;
  r.left = left;
  PlayOptions& p = r.carried;
  p.volume = t.volume->get();
  p.pan = t.pan->load();
  p.pitch = t.semitones->get();
  p.repeat_delay = t.repeat_delay->get();
  p.repeat_delay_expr = t.repeat_delay_expr->get();
  p.volume_expr = t.play.volume_expr;
  p.pan_expr = t.play.pan_expr;
  p.pitch_expr = t.play.pitch_expr;
  p.time_stretch = t.play.time_stretch;
  p.loop_start = t.loop_start;
  p.loop_end = t.loop_end;
  p.air_absorption = t.air_absorption->load();
  p.occlusion = t.occlusion->load();
  p.spatial_mode = t.spatial_mode->load();
  p.formant = t.formant->get();
  p.reverse = t.play.reverse;
  p.priority = t.play.priority;
  p.load_timeout = t.play.load_timeout;
  p.ytdlp = t.play.ytdlp;
  r.looping = t.looping;
  r.auto_repeat = t.auto_repeat->get();
  return r;
}

// The carried options are copied first, then overridden for a start in mid-sound: no fade-in, no
// streaming, and the time left as the new play duration. The pattern goes in as `file`, while the
// exact file to play now goes in as `pre_resolved_file`.
StartTrackArgs restart_args(const RestartRecord& r) {
  StartTrackArgs a;
  a.play = r.carried;
  a.play.name = r.name;
  a.play.file = r.file_text;
  a.play.fadein = 0.0f;
  a.play.start_at = r.position;
  a.play.play_duration = r.left;
  a.play.replace = true;
  a.play.replace_on_end = r.auto_repeat;
  a.play.stream = false;
  a.loop = r.looping;
  a.pre_resolved_file = r.file;
  a.force_repeat = false;
  return a;
}

// Channels and rate are raised to at least 1 to avoid dividing by zero. A buffer without samples
// gives 0, which the walk treats as no usable length.
float clip_seconds(const DecodedAudio& a) {
  const float frames =
      static_cast<float>(a.samples.size()) / static_cast<float>(std::max<std::uint16_t>(a.channels, 1));
  return frames / static_cast<float>(std::max<std::uint32_t>(a.sample_rate, 1));
}

// Walks one playlist: a restart record, or a gap to wait out.
asio::awaitable<std::optional<GapWait>> walk_playlist(WalkRecord w, TrackContextHandle engine,
                                                      std::vector<RestartRecord>* restarts) {
  PlaylistWalk walk = start_playlist_walk(w.walk, w.repeat_delay);
  RestartRecord r = w.restart;
  // Each round loads a file, so the cap bounds a long pause over very short files. When it is
  // reached, the file that was playing restarts from its beginning.
  for (int round = 0; round < 1024; ++round) {
    // The gap comes before the file because the walk begins where the current sound ends.
    const WalkStep gap = walk_through_gap(walk);
    if (gap.kind == WalkStepKind::GapWait) co_return GapWait{r.name, gap.gap, gap.spent};
    // The text is resolved afresh in each round, so a pattern need not give the same file twice;
    // if nothing resolves, the text itself is tried.
    std::string file = resolve_file(*engine, r.file_text).value_or(r.file_text);
    LoadOptions options;
    options.timeout = r.carried.load_timeout.value_or(engine->loading.load_timeout);
    options.priority = r.carried.priority;
    RequestContext ctx;
    ctx.ytdlp = r.carried.ytdlp;
    Result<SharedAudio> loaded = co_await load_audio(load_context(engine), file, options, ctx);
    std::optional<float> length;
    if (loaded.ok() && loaded.value()) length = clip_seconds(*loaded.value());
    const WalkStep step = walk_through_file(walk, length);
    if (step.kind == WalkStepKind::Restart) {
      r.file = file;
      r.position = step.position;
      restarts->push_back(std::move(r));
      co_return std::nullopt;
    }
    // A delay given as an expression is drawn again for the next gap. If the walk stops in that
    // gap, the drawn value becomes the track's repeat delay.
    if (w.repeat_delay_expr) walk.gap = pick_random_from_list(w.repeat_delay_expr, walk.gap);
  }
  r.position = 0.0f;  // r.file is still the file that was playing
  restarts->push_back(std::move(r));
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::string> cmd_timeresume(std::string name, TrackContextHandle engine) {
  TrackContext& e = *engine;
  // All positions are measured against this one reading, so time spent loading files further down
  // is not added to them.
  const Instant now = std::chrono::steady_clock::now();
  std::vector<std::string> removals;
  std::vector<RestartRecord> restarts;
  std::vector<WalkRecord> walks;
  std::vector<GapWait> gaps;
  std::size_t resumed = 0, restarted = 0, already = 0;

  std::optional<std::string> refused = e.tracks.track_map.read([&](const TrackMap& map) -> std::optional<std::string> {
    const TrackTargets targets = select_targets_or_all(map, name);
    if (targets.tracks.empty())
      return targets.pattern ? std::string("No tracks to timeresume") : targets_error(targets, name);
    for (const auto& [key, track] : targets.tracks) {
      const Track& t = *track;
      const TimeResumeDecision d = decide_time_resume(figures_of(t), now);
      switch (d.kind) {
        case TimeResumeKind::AlreadyPlaying: ++already; break;
        case TimeResumeKind::ResumeInPlace:
          // Unlike `cmd_resume`, this leaves the deadline and the repeat anchor where they are,
          // since time is taken to have run on during the pause.
          t.paused_at->set(std::nullopt);
          set_sinks_paused(t, false);
          ++resumed;
          break;
        case TimeResumeKind::Remove: removals.push_back(key); break;
        case TimeResumeKind::Restart: restarts.push_back(restart_record(key, t, d.position, d.left)); break;
        case TimeResumeKind::Walk:
          walks.push_back(
              WalkRecord{restart_record(key, t, 0.0f, d.left), d, t.repeat_delay->get(), t.repeat_delay_expr->get()});
          break;
      }
    }
    return std::nullopt;
  });
  if (refused) co_return *refused;

  // The walks must finish before the restarts are carried out, because they append to that list.
  for (WalkRecord& w : walks) {
    std::optional<GapWait> gap = co_await walk_playlist(std::move(w), engine, &restarts);
    if (gap) gaps.push_back(std::move(*gap));
  }
  for (const std::string& n : removals) remove_and_stop_track(e, n);
  for (const GapWait& g : gaps) {
    const bool found = e.tracks.track_map.read([&](const TrackMap& map) {
      // The track is looked up again by name, as it may have gone while the walks were suspended.
      auto it = map.find(g.name);
      if (it == map.end()) return false;
      const Track& t = it->second;
      // Puts the track in the state of one whose sound is over and whose repeat delay is running.
      // The anchor is set back by the part already spent: with a gap of 30 s and 12 s spent, 18 s
      // remain from `now`.
      stop_and_unpause_sinks(t);
      t.cursor->store(0);
      t.paused_at->set(std::nullopt);
      t.repeat_delay->set(g.gap);
      t.started_at->set(now - seconds_to_duration(std::max(g.spent, 0.0f)));
      return true;
    });
    if (found) ++resumed;
  }
  std::string failures;
  // A failed restart does not stop the others; its reply is collected and added to the end of the
  // final one.
  for (const RestartRecord& r : restarts) {
    std::string reply = co_await start_track(engine, restart_args(r));
    if (reply.rfind("OK:", 0) == 0 || reply.rfind("AError:", 0) == 0) {
      ++restarted;
    } else {
      debug_log(e.log, "cmd_timeresume: restart of '" + r.name + "' failed: " + reply);
      failures += "; '" + r.name + "' not restarted: " + reply;
    }
  }
  std::string reply = std::string(failures.empty() ? "OK: " : "Warning: ") + "timeresumed " +
                      std::to_string(resumed + restarted) + " track(s)";
  if (already > 0) reply += " (" + std::to_string(already) + " already playing)";
  reply += failures;
  co_return reply;
}

}  // namespace velmora

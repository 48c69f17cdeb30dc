#include "engine/sequencing/rapid_command.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/duration.hpp"
#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "base/memory_budget.hpp"
#include "base/text.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/sequencing/rapid_scheduler.hpp"
#include "engine/sequencing/rapid_shots.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/start_services.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/step_aside.hpp"
#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/track_builder.hpp"
#include "engine/tracks/track_loading.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

namespace {


constexpr float kReplaceFadeSeconds = 0.06f;

std::string masked(const std::string& text) { return mask_url_userinfo(text); }

void log_enter(const LogSink& log, const RapidRequest& r) {
  if (!debug_log_enabled(log)) return;
  const PlayOptions& p = r.play;
  debug_log(log, "cmd_rapid ENTER: base_name='" + p.name + "', file_pattern='" + masked(p.file) +
                     "', interval=" + plain_decimal_text(r.interval) + ", volume=" + plain_decimal_text(p.volume) +
                     ", fadein=" + plain_decimal_text(p.fadein) + ", pan=" + plain_decimal_text(p.pan) +
                     ", pitch=" + plain_decimal_text(p.pitch) + ", duration=" + debug_opt_float(p.play_duration) +
                     ", duration_track=" + debug_opt_text(r.duration_track));
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& t) {
  if (!t || !is_valid_utf8(*t)) return std::nullopt;
  std::string v(trim_unicode_ws(*t));
  if (v.empty()) return std::nullopt;
  return v;
}

LoadOptions rapid_load_options(const TrackContext& e, const PlayOptions& p) {
  LoadOptions o;
  o.timeout = p.load_timeout.value_or(e.loading.load_timeout);
  o.priority = p.priority;
  o.stream = false;
  return o;
}

// The duration track, looked for every 5 ms for 100 ms.
asio::awaitable<std::optional<Track>> find_duration_track(TrackContext& e, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  asio::error_code ec;
  int waited = 0;
  for (;;) {
    std::optional<Track> found = find_track(e, name);
    if (found) {
      if (waited > 0)
        debug_log(e.log,
                  "cmd_rapid: duration track '" + name + "' found after waiting " + std::to_string(waited) + "ms");
      co_return found;
    }
    if (waited >= 100) co_return std::nullopt;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waited += 5;
  }
}

std::string stop_time_text(const std::optional<Instant>& stop, Instant now) {
  if (!stop) return "none";
  if (*stop <= now) return "elapsed";
  return fixed_decimal_text(std::chrono::duration<double>(*stop - now).count(), 3) + "s from now";
}

// The one fill sound of a replacement, on the new group's cells; failures
// are only logged.
asio::awaitable<void> play_fill(TrackContextHandle engine, Track group, std::string base, std::string pattern,
                                LoadOptions options, YtdlpOverrides ytdlp) {
  TrackContext& e = *engine;
  const std::vector<std::string> matches = resolve_file_all(e, pattern);
  if (matches.empty()) {
    debug_log(e.log, "cmd_rapid: replace_fill had no matches for pattern '" + masked(pattern) + "'");
    co_return;
  }
  std::uniform_int_distribution<std::size_t> pick(0, matches.size() - 1);
  const std::string source = matches[pick(track_random())];
  RequestContext rc;
  rc.ytdlp = ytdlp;
  Result<SharedAudio> loaded = co_await load_audio(load_context(engine), source, options, rc);
  if (!loaded.ok()) {
    debug_log(e.log, "cmd_rapid: replace_fill failed to load '" + masked(source) + "': " + loaded.error());
    co_return;
  }
  Result<SharedTrackPlace> place = e.tracks.track_places.take_shared();
  if (!place) {
    debug_log(e.log, "cmd_rapid: replace_fill '" + masked(source) + "' skipped: " + place.error());
    co_return;
  }
  SharedAudio audio = std::move(loaded.value());
  ClipSettings settings;
  settings.reverse = group.play.reverse;
  Result<PreparedClip> clip = co_await prepare_clip(engine, source, std::move(audio), settings, 0.0f);
  if (!clip.ok() || clip->channels == 0 || clip->samples->size() < clip->channels) {
    debug_log(e.log, "cmd_rapid: replace_fill '" + masked(source) + "' empty after load");
    co_return;
  }
  const ShotRegion region = rapid_shot_region(clip->samples->size(), clip->channels, clip->rate, group.play.start_at,
                                              std::nullopt, std::nullopt);
  const float ratio = group.pitch_ratio->get();
  ShotStart shot;
  shot.samples = clip->samples;
  shot.channels = clip->channels;
  shot.rate = clip->rate;
  shot.start = region.start;
  shot.speed = ratio > 0.0f ? ratio : 0.0f;
  shot.due = std::chrono::steady_clock::now();
  shot.cursor = make_atomic<std::uint64_t>(region.start);
  shot.place = std::move(place.value());
  play_shot(e, group, std::move(shot), nullptr);
  debug_log(e.log, "cmd_rapid: replace_fill triggered '" + base + "' with '" + masked(source) + "'");
}

// ------------------------------------------------------------ the rapid start's steps
// A rapid start runs these in order over one RapidWork record; a step that
// refuses the start gives the reply.

struct RapidWork {
  std::optional<std::string> fill_pattern;
  RapidTakeover takeover;
  std::vector<std::string> matches;
  RapidPitchPlan pitch;
  std::string source;  // the first shot's file
  LoadOptions load;
  RequestContext rc;  // the request's yt-dlp overrides
  std::optional<PreparedClip> clip;
  ShotRegion region;
  // The group's record and sink, and the grid it fires on.
  Track t;
  std::shared_ptr<audio::Sink> sink;
  SharedGridAnchor anchor;
  Instant first_shot{};
  std::optional<Instant> stop_time;
  std::optional<TieLink> tie;
  Instant first_due{};
};

// Stops the shot that already sounds; the refusal's reply passes through.
std::string silenced(const RapidWork& w, std::string reply) {
  w.sink->stop();
  return reply;
}

// The files the shots draw from; with none, what stands in the way is
// stopped and the start refused.
asio::awaitable<std::optional<std::string>> resolve_shot_files(TrackContextHandle engine, const PlayOptions& p,
                                                               RapidWork& w) {
  w.matches = resolve_file_all(*engine, p.file);
  if (!w.matches.empty()) co_return std::nullopt;
  co_await stop_existing_tracks(engine, p.name, p.stop_on_invalid);
  co_return "Error: no files or bank sounds match pattern '" + p.file + "'";
}

// One match drawn at random, loaded and made ready (vocoder, reverse) as the
// first shot's clip; when it cannot be, what stands in the way is stopped
// and the start refused.
asio::awaitable<std::optional<std::string>> load_first_clip(TrackContextHandle engine, const PlayOptions& p,
                                                            RapidWork& w) {
  TrackContext& e = *engine;
  w.pitch = rapid_pitch_plan(p.time_stretch, p.formant, p.pitch);
  std::uniform_int_distribution<std::size_t> pick(0, w.matches.size() - 1);
  w.source = w.matches[pick(track_random())];
  w.load = rapid_load_options(e, p);
  w.rc.ytdlp = p.ytdlp;
  Result<SharedAudio> loaded = co_await load_audio(load_context(engine), w.source, w.load, w.rc);
  std::string load_error;
  if (loaded.ok()) {
    SharedAudio audio = std::move(loaded.value());
    ClipSettings settings;
    settings.speed = w.pitch.speed;
    settings.formant = w.pitch.formant_shift;
    settings.reverse = p.reverse;
    Result<PreparedClip> prepared =
        co_await prepare_clip(engine, w.source, std::move(audio), settings, w.pitch.formant_shift ? p.pitch : 0.0f);
    if (prepared.ok())
      w.clip = std::move(prepared.value());
    else
      load_error = prepared.error();
  } else {
    load_error = loaded.error();
  }
  if (w.clip) co_return std::nullopt;
  debug_log(e.log, "cmd_rapid: failed to load '" + masked(w.source) + "': " + load_error);
  co_await stop_existing_tracks(engine, p.name, p.stop_on_invalid);
  if (is_memory_refusal(load_error)) co_return load_error;  // the budget's reply, whole
  co_return "Error: failed to load '" + w.source + "': " + load_error;
}

// The group's cells: filled from the options and the first clip, at the
// shots' region, as a rapid group that never repeats or loops.
void build_group(TrackContext& e, const PlayOptions& p, RapidWork& w) {
  const PreparedClip& clip = *w.clip;
  w.region = rapid_shot_region(clip.samples->size(), clip.channels, clip.rate, p.start_at, p.loop_start, p.loop_end);
  Track& t = w.t;
  TrackFill fill = track_fill_from(p);
  fill.file = w.source;
  fill.samples = clip.samples;
  fill.channels = clip.channels;
  fill.rate = clip.rate;
  fill.global_volume = e.tracks.global_sound_volume.get();
  fill.semitones = w.pitch.semitones;
  fill.now = std::chrono::steady_clock::now();
  fill_track(t, fill);
  t.play = p;
  t.cursor->store(w.region.start);
  t.pitch_ratio->set(w.pitch.ratio);
  t.pitch_override->store(false);
  t.loop_start = p.loop_start;
  t.loop_end = p.loop_end;
  t.spatial_mode->store(p.spatial_mode == 1 ? 1 : 0);
  t.repeat_pattern->set(p.file);
  t.rapid_group = true;
  t.rapid_active->store(true);
  t.auto_repeat->set(false);
  t.looping = false;
}

// A taken name is refused before a first shot could be heard; the
// registration checks again under the write lock.
std::optional<std::string> refuse_taken_name(TrackContext& e, const PlayOptions& p) {
  if (e.tracks.track_map.read([&](const TrackMap& m) { return m.count(p.name) != 0; }))
    return "Error: '" + p.name + "' already exists";
  return std::nullopt;
}

// The group's sink at the shots' speed, its instance id and its grid (a
// replaced group's, else a new one).
asio::awaitable<std::optional<std::string>> open_group_sink(TrackContextHandle engine, RapidWork& w) {
  TrackContext& e = *engine;
  Result<std::shared_ptr<audio::Sink>> made = co_await rapid_create_sink(engine);
  if (!made.ok()) co_return "Error: could not create sink: " + made.error();
  w.sink = made.value();
  w.sink->set_volume(1.0f);
  w.sink->set_speed(w.pitch.ratio);
  w.t.sink = w.sink;
  w.t.instance_id = next_instance_id(e.tracks.track_id_counter);
  w.anchor = w.takeover.anchor ? w.takeover.anchor : std::make_shared<GridAnchor>();
  co_return std::nullopt;
}

// The first shot: at once, unless a replaced group's rhythm carries over.
void fire_first_shot(TrackContext& e, RapidWork& w) {
  w.first_shot = std::chrono::steady_clock::now();
  if (w.takeover.carried_delay) {
    debug_log(e.log, "cmd_rapid: replace_existing deferring initial fire by " +
                         debug_opt_float(w.takeover.carried_delay) + "s");
    return;
  }
  ShotStart shot;
  shot.samples = w.clip->samples;
  shot.channels = w.clip->channels;
  shot.rate = w.clip->rate;
  shot.start = w.region.start;
  shot.end = w.region.end;
  shot.speed = w.pitch.ratio;
  shot.due = w.first_shot;
  shot.cursor = w.t.cursor;
  play_shot(e, w.t, std::move(shot), w.anchor);
}

// When the group stops: after the play duration, else when the duration
// track's time runs out; a duration track also ties the group to it.
asio::awaitable<std::optional<std::string>> resolve_stop_time(TrackContext& e, const RapidRequest& r, RapidWork& w) {
  const PlayOptions& p = r.play;
  if (p.play_duration) w.stop_time = std::chrono::steady_clock::now() + seconds_to_duration(*p.play_duration);
  if (const std::optional<std::string> dt = trimmed_text(r.duration_track)) {
    std::optional<Track> parent = co_await find_duration_track(e, *dt);
    if (!parent) co_return "Error: duration track '" + *dt + "' not found";
    w.tie = build_tie_link(r.tie, *dt, e.dsp.default_tie_recover.get());
    if (!w.stop_time) {
      const Instant now = std::chrono::steady_clock::now();
      const std::optional<std::chrono::nanoseconds> left = duration_track_remaining(*parent, now);
      if (!left) co_return "Error: duration track '" + *dt + "' has no finite remaining time";
      w.stop_time = now + *left;
    }
  }
  debug_log(e.log, "cmd_rapid: stop_time_resolved base='" + p.name +
                       "' stop_time=" + stop_time_text(w.stop_time, std::chrono::steady_clock::now()) +
                       " tied_to=" + (w.tie ? "Some(" + tie_debug_text(*w.tie) + ")" : std::string("None")));
  w.t.deadline->set(w.stop_time);
  w.t.tie->set(w.tie);
  co_return std::nullopt;
}

// The first scheduled shot's due instant: one delay after the first shot,
// or the carried one.
void plan_first_due(const RapidRequest& r, RapidWork& w) {
  float first_delay = r.interval;
  if (r.play.repeat_delay_expr) first_delay = pick_random_from_list(r.play.repeat_delay_expr, r.interval);
  w.first_due = w.takeover.carried_due ? *w.takeover.carried_due : w.first_shot + rapid_delay(first_delay);
  w.t.next_fire->set(w.first_due);
}

// The effect preset and the master's effects.
asio::awaitable<std::optional<std::string>> apply_group_effects(TrackContextHandle engine, const PlayOptions& p,
                                                                RapidWork& w) {
  if (p.effect_preset && !p.effect_preset->empty()) {
    Result<void> applied = co_await start_apply_effect_options(engine, w.t, *p.effect_preset);
    if (!applied.ok()) co_return "Error applying effect preset '" + *p.effect_preset + "': " + applied.error();
  }
  Result<void> master = co_await start_apply_master_effects(engine, w.t);
  if (!master.ok()) co_return "Error applying master effects: " + master.error();
  co_return std::nullopt;
}

// Enters the group into the map unless the name was taken meanwhile, and
// lists its grid.
bool register_group(TrackContext& e, RapidState* state, const PlayOptions& p, const RapidWork& w) {
  const bool inserted = e.tracks.track_map.write([&](TrackMap& m) {
    if (m.count(p.name)) return false;
    m.emplace(p.name, w.t);
    return true;
  });
  if (!inserted) return false;
  if (state) state->anchors.write([&](std::map<std::uint64_t, SharedGridAnchor>& m) { m[w.t.instance_id] = w.anchor; });
  return true;
}

// The group's control task and scheduler, with the start's load choices and
// yt-dlp settings and the first clip on the shelf.
void spawn_group(const TrackContextHandle& engine, const RapidRequest& r, RapidState* state, RapidWork& w,
                 const asio::any_io_executor& here) {
  TrackContext& e = *engine;
  ControlOptions control;
  control.load_timeout = w.load.timeout;
  control.priority = w.load.priority;
  control.ytdlp = effective_ytdlp_settings(e.loading.ytdlp.get(), w.rc);
  RapidSchedule s;
  s.group = w.t;
  s.name = r.play.name;
  s.matches = w.matches;
  s.ytdlp = control.ytdlp;
  s.play = r.play;
  s.load_timeout = w.load.timeout;
  s.stop_time = w.stop_time;
  s.instance_id = w.t.instance_id;
  s.first_due = w.first_due;
  s.interval = r.interval;
  s.anchor = w.anchor;
  s.clips = std::make_shared<ClipShelf>(
      static_cast<std::size_t>(e.loading.decode_cache.read([](const DecodeCache& c) { return c.budget(); })));
  s.clips->put(*w.clip);
  s.state = state;
  spawn_rapid_tasks(engine, w.t, std::move(control), std::move(s), here);
}

}  // namespace

RapidTakeover rapid_take_over(TrackContext& e, RapidState* state, const std::string& base, float interval) {
  RapidTakeover out;
  std::optional<Track> old = find_track(e, base);
  if (!old) return out;
  out.replaced = true;
  const Instant now = std::chrono::steady_clock::now();
  if (old->rapid_group) {
    if (state)
      out.anchor = state->anchors.read([&](const std::map<std::uint64_t, SharedGridAnchor>& m) -> SharedGridAnchor {
        auto it = m.find(old->instance_id);
        return it == m.end() ? nullptr : it->second;
      });
    // The next due shot is read and the run flag cleared under next_fire's
    // lock: the old scheduler then either has not committed that shot (and
    // takes it back) or has already moved on to the one after.
    old->next_fire->write([&](std::optional<Instant>& nf) {
      if (nf && *nf > now) {
        out.carried_due = *nf;
        out.carried_delay = static_cast<float>(std::chrono::duration<double>(*nf - now).count());
      }
      old->rapid_active->store(false);
    });
    if (!out.carried_delay) {
      out.carried_delay = interval;
      out.carried_due = now + rapid_delay(interval);
    }
  }
  fade_to_silence(*old, now, kReplaceFadeSeconds);
  old->rapid_active->store(false);
  old->auto_repeat->set(false);
  old->soft_stop->set(true);
  e.tracks.track_map.write(
      [&](TrackMap& m) { step_aside(m, base, kRapidReplaceInfix, unix_millis_now(), old->instance_id); });
  debug_log(e.log, "cmd_rapid: replace_existing - fading out '" + base + "' and carrying delay " +
                       debug_opt_float(out.carried_delay));
  return out;
}

asio::awaitable<std::string> cmd_rapid(RapidRequest r, RapidState* state, TrackContextHandle engine) {
  TrackContext& e = *engine;
  const PlayOptions& p = r.play;
  log_enter(e.log, r);
  if (p.play_duration && !(*p.play_duration >= 0.0f))
    co_return "Error: invalid play_duration " + plain_decimal_text(*p.play_duration);
  RapidWork w;
  w.fill_pattern = trimmed_text(r.replace_fill);
  // The group's place under the track limit: the one of the track it takes
  // over, else its own, taken before anything is loaded.
  if (p.replace)
    if (std::optional<Track> prior = find_track(e, p.name)) w.t.held_place = prior->held_place;
  if (!w.t.held_place) {
    Result<SharedTrackPlace> place = e.tracks.track_places.take_shared();
    if (!place) co_return place.error();
    w.t.held_place = std::move(place.value());
  }
  if (p.replace) w.takeover = rapid_take_over(e, state, p.name, r.interval);
  std::optional<std::string> refused = co_await resolve_shot_files(engine, p, w);
  if (refused) co_return *refused;
  refused = co_await load_first_clip(engine, p, w);
  if (refused) co_return *refused;
  build_group(e, p, w);
  if (auto taken = refuse_taken_name(e, p)) co_return *taken;
  refused = co_await open_group_sink(engine, w);
  if (refused) co_return *refused;
  fire_first_shot(e, w);
  // From here on a refusal silences the shot that already sounds.
  refused = co_await resolve_stop_time(e, r, w);
  if (refused) co_return silenced(w, *refused);
  plan_first_due(r, w);
  refused = co_await apply_group_effects(engine, p, w);
  if (refused) co_return silenced(w, *refused);
  if (!register_group(e, state, p, w)) co_return silenced(w, "Error: '" + p.name + "' already exists");
  if (w.takeover.carried_delay && w.fill_pattern)
    co_await play_fill(engine, w.t, p.name, *w.fill_pattern, w.load, p.ytdlp);
  asio::any_io_executor here = co_await asio::this_coro::executor;
  spawn_group(engine, r, state, w, here);
  co_return rapid_reply(r, w.tie);
}

}  // namespace velmora

/*
 * Drives one track from its start to its removal. The task sleeps for a tick, then after_tick
 * checks whether the track still lives and either runs control_round or asks for a reload, which
 * the loop loads and hands to start_reloaded_sound. Each round works out volume, pan and speed
 * from the track's cells and the given instant, and stores the results for the voice and the
 * sinks. Other code changes the same cells in the meantime, so ramps are read as snapshots and
 * cleared only if unchanged. When a step returns End, the loop waits briefly and calls finish.
 */
#include "engine/tracks/control_task.hpp"

#include <atomic>
#include <cmath>
#include <random>

#include "base/log_sink.hpp"
#include "base/runtime.hpp"
#include "engine/dsp/phase_vocoder.hpp"
#include "base/text.hpp"
#include "engine/tracks/buffer_prep.hpp"
#include "engine/tracks/charged_buffers.hpp"
#include "engine/tracks/region_sources.hpp"
#include "engine/tracks/shot_mix.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/timed_ramp.hpp"
#include "engine/tracks/track_loading.hpp"
#include "engine/tracks/track_values.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

namespace {
using SinkList = std::vector<std::shared_ptr<audio::Sink>>;

// A cell without a start holds no ramp, so it does not count as complete and nothing gets written
// from it.
bool ramp_complete(const TimedRamp& r, Instant now) { return r.start && !timed_ramp_running(r, now); }
}  // namespace

void stop_track_audio(const Track& t) {
  if (t.rapid_group) {
    // Stopping the sinks alone would not end a rapid group: control_round keeps a drained group
    // alive while rapid_active or auto_repeat is set.
    t.rapid_active->store(false);
    t.auto_repeat->set(false);
  }
  if (t.sink) t.sink->stop();
  t.extra_sinks->read([](const SinkList& v) {
    for (const auto& s : v)
      if (s) s->stop();
  });
}

// Goes by the start mark, not by whether the fade still runs: `volume` receives the target only in
// the round that finds the fade complete, and until then the ramp holds the right value.
float current_fade_gain(const Track& t, Instant now) {
  const TimedRamp fade = t.volume_fade->get();
  if (fade.start) return timed_ramp_value(fade, now);
  return t.volume->get();
}

void set_track_end_action(RwCell<std::optional<MusicEndAction>>& cell, std::uint8_t phase,
                          std::optional<std::string> text, std::shared_ptr<std::atomic<bool>> alive) {
  cell.write([&](std::optional<MusicEndAction>& v) {
    v.reset();
    v = MusicEndAction{phase, std::move(text), std::move(alive)};
  });
}

void end_music_sequence_at_intro(const Track& t) {
  t.end_action->read([](const std::optional<MusicEndAction>& a) {
    if (a && a->mode == 0 && a->alive) a->alive->store(false);
  });
}

TrackControl::TrackControl(Track track, TrackContextHandle engine, ControlOptions options)
    : track_(std::move(track)), engine_(std::move(engine)), options_(std::move(options)) {}

// A missing sink counts as empty, so a track with no sinks at all is drained.
bool TrackControl::drained() const {
  if (track_.sink && !track_.sink->empty()) return false;
  return track_.extra_sinks->read([](const SinkList& v) {
    for (const auto& s : v)
      if (s && !s->empty()) return false;
    return true;
  });
}

bool TrackControl::sound_over() const {
  if (std::shared_ptr<ShotInbox> inbox = track_.shots->get()) return inbox->sounding() == 0;
  return drained();
}

// The start mark decides, so a finished ramp keeps the fast tick until control_round clears it.
// LFOs and automation alone run at the slow tick.
std::chrono::milliseconds TrackControl::tick() const {
  if (track_.volume_fade->get().start || track_.pan_ramp->get().start || track_.pitch_ramp->get().start)
    return kFastTick;
  return kSlowTick;
}

// The order of the checks matters. Soft stop and replacement come before the pause test, so a
// paused track can still end, and the tie gate runs for paused tracks too. A paused track skips
// control_round, so its ramps are not applied and its deadline is not looked at until it resumes.
TrackControl::Next TrackControl::after_tick(Instant now) {
  TrackContext& e = *engine_;
  const bool soft = track_.soft_stop->get();
  // A soft-stopped looping track plays out its current pass.
  if (soft && track_.looping) track_.finish_loop->store(true);
  // Only the main sink is asked; extra sinks still playing are stopped by finish.
  if (soft && (!track_.sink || track_.sink->empty())) {
    exit_reason_ = "update_track_effects: '" + track_.name->get() + "' exiting (soft stop empty)";
    debug_log(e.log, exit_reason_);
    return Next::End;
  }
  const std::string name = track_.name->get();
  const bool current = e.tracks.track_map.read([&](const TrackMap& m) {
    auto it = m.find(name);
    // A soft-stopped track may already be gone from the map and still plays out. An entry of the
    // same name with another instance_id ends it even then.
    if (it == m.end()) return soft;
    return it->second.instance_id == track_.instance_id;
  });
  if (!current) {
    exit_reason_ = "update_track_effects: '" + name + "' exiting (track replaced/removed)";
    debug_log(e.log, exit_reason_);
    return Next::End;
  }
  track_.extra_sinks->write(
      [](SinkList& v) { std::erase_if(v, [](const std::shared_ptr<audio::Sink>& s) { return !s || s->empty(); }); });
  if (track_.tie->read([](const std::optional<TieLink>& t) { return t.has_value(); })) {
    if (auto gate = e.hooks.tie_gate) gate(track_, e, now);
  }
  if (track_.paused_at->get()) return Next::Tick;
  if (!track_.auto_repeat->get()) return control_round(now);
  return repeat_step(now);
}

TrackControl::Next TrackControl::repeat_step(Instant now) {
  // The next play follows the end of the sound, not of its tail: a mix
  // rings the tail on under it.
  if (!sound_over()) return control_round(now);
  // The delay counts from started_at, which start_reloaded sets as a play begins. A 3 s sound with
  // a delay of 5 s is therefore followed by about 2 s of silence. Without a start time the count
  // begins in this round.
  if (auto delay = track_.repeat_delay->get()) {
    auto started = track_.started_at->get();
    if (!started) {
      started = now;
      track_.started_at->set(now);
    }
    const double since = std::chrono::duration<double>(now - *started).count();
    if (*delay > 0.0f && since < static_cast<double>(*delay)) return control_round(now);
  }
  if (auto dl = track_.deadline->get()) {
    if (now >= *dl) {
      // With auto_repeat off, the control round that follows can end the track in this same tick.
      track_.auto_repeat->set(false);
      return control_round(now);
    }
    // No new play begins in the last half second: with 300 ms left the track stays silent until
    // its deadline.
    if (*dl - now < std::chrono::milliseconds(500)) return control_round(now);
  }
  const auto pattern = track_.repeat_pattern->get();
  if (!pattern) return control_round(now);
  // The pattern is expanded again for every repeat. Finding no match does not end the track, since
  // auto_repeat stays on and a later tick tries again.
  const auto matches = expand_track_file(*engine_, *pattern);
  if (matches.empty()) return control_round(now);
  std::uniform_int_distribution<std::size_t> d(0, matches.size() - 1);
  reload_path_ = matches[d(track_random())];
  return Next::Reload;
}

TrackControl::ReloadPitch TrackControl::draw_reload_pitch(Instant now) {
  ReloadPitch p;
  // The lower limit turns a stretch of zero or less into 0.0001, so the vocoder is never given
  // such a value.
  p.stretch = track_.play.time_stretch ? std::max(*track_.play.time_stretch, 0.0001f) : 1.0f;
  // Once pitch_override is set, the expression is no longer drawn and the track keeps its current
  // pitch.
  if (!track_.pitch_override->load() && track_.play.pitch_expr)
    p.semitones = pick_random_from_list(track_.play.pitch_expr, track_.semitones->get());
  else
    p.semitones = current_pitch_semitones(track_, now);
  track_.semitones->set(p.semitones);
  p.formant = track_.formant->get();
  p.vocoder = std::fabs(p.stretch - 1.0f) > 0.0001f || p.formant;
  // The pitch must be applied only once: by the vocoder with formant, otherwise by the sink speed
  // that start_reloaded sets.
  p.shift = p.formant ? p.semitones : 0.0f;
  return p;
}

bool TrackControl::can_start(const DecodedAudio& audio) const {
  return audio.channels != 0 && audio.sample_rate != 0 && track_.sink;
}

bool TrackControl::start_reloaded(ReloadedSound sound, const std::string& path, const ReloadPitch& pitch,
                                  Instant now) {
  TrackContext& e = *engine_;
  if (!sound.samples || sound.channels == 0 || sound.rate == 0 || !track_.sink) return false;
  // Reaching this point closes a run of refusals, so the next one is logged again.
  refusals_.succeeded();
  const float st = pitch.semitones;
  const bool formant = pitch.formant;
  const bool mixed = track_.shots->get() != nullptr;
  DecodedAudio audio;  // the format; the samples stay in the shared buffer
  audio.channels = sound.channels;
  audio.sample_rate = sound.rate;
  audio.metadata = std::move(sound.metadata);
  track_.current_file->set(path);
  track_.current_len->set(sound.samples->size());
  track_.current_channels->set(audio.channels);
  track_.current_rate->set(audio.sample_rate);
  // Twelve semitones up give 2, twelve down 0.5. With formant the vocoder has already shifted the
  // samples, so the speed stays at 1.
  const float ratio = (formant || st == 0.0f) ? 1.0f : std::exp2(st / 12.0f);
  track_.pitch_ratio->set(ratio);
  const float vol = pick_random_from_list(track_.play.volume_expr, track_.volume->get());
  track_.volume->set(vol);
  // The new file's own gain replaces the one before.
  const float file_gain = file_gain_of(e, path, audio.metadata);
  track_.file_gain->set(file_gain);
  track_.pan->store(pick_random_from_list(track_.play.pan_expr, track_.pan->load()));
  // A mix runs the voice at the track's first rate and brings every play to it.
  if (!mixed) track_.output_rate->store(audio.sample_rate);
  const float g =
      vol * file_gain * (track_.speech ? e.tracks.global_speech_volume : e.tracks.global_sound_volume).get();
  // Stored before the source is handed over, so the new play does not begin under the previous
  // file's gain. The comparison also turns NaN into 0.
  track_.effective_gain->store(g > 0.0f ? g : 0.0f);
  // This moves the samples out, which is why current_len is set earlier. In a mix the source gets
  // a neutral voice, because the mix already runs the track's voice and the sound would otherwise
  // be processed twice.
  auto source = make_region_source(std::move(sound.samples), audio.channels, audio.sample_rate, track_.play.start_at,
                                   track_.loop_start, track_.loop_end, track_.looping,
                                   mixed ? neutral_voice() : track_voice(track_, e), track_.cursor, track_.finish_loop,
                                   e.playback_tap);
  if (mixed)
    play_through_mix(e, track_, std::move(source));
  else
    track_.sink->append(std::move(source));
  track_.sink->set_speed(ratio);
  if (auto expr = track_.repeat_delay_expr->get())
    track_.repeat_delay->set(pick_random_from_list(expr, track_.repeat_delay->get().value_or(0.0f)));
  track_.started_at->set(now);
  return true;
}

// Runs in a fixed order: end checks, ramps, modulation, then the output. The locals v and p carry
// volume and speed through the stages, and a later stage may scale or replace what an earlier one
// set, while the cells keep the unmodulated values.
TrackControl::Next TrackControl::control_round(Instant now) {
  TrackContext& e = *engine_;
  // A mix waits for more sounds while the track may still give them (a
  // running rapid group, a track that repeats); closed, it ends once its
  // last sound has rung out.
  if (std::shared_ptr<ShotInbox> inbox = track_.shots->get()) {
    inbox->reclaim();
    inbox->set_open(track_.rapid_group ? track_.rapid_active->load() : track_.auto_repeat->get());
  }
  // Natural end; a track a tie holds suspended (its sinks stopped until the
  // tie restarts it) has not ended.
  if (!track_.looping && !track_.auto_repeat->get() && drained()) {
    const bool suspended = track_.tie->read([](const std::optional<TieLink>& t) { return t && t->suspended; });
    if (!(track_.rapid_group && track_.rapid_active->load()) && !suspended) return Next::End;
  }
  // Deadline.
  if (auto dl = track_.deadline->get(); dl && now >= *dl) {
    // A rapid group is not cut off at its deadline. It only loses its flags, and the natural-end
    // check above can end it in a later round, once its sinks are empty.
    if (track_.rapid_group) {
      track_.rapid_active->store(false);
      track_.auto_repeat->set(false);
    } else if (track_.auto_repeat->get() && track_.sink && !track_.sink->empty()) {
      track_.auto_repeat->set(false);
    } else {
      stop_track_audio(track_);
      return Next::End;
    }
  }
  // Volume.
  bool faded_out = false;
  float v = track_.volume->get();
  {
    const TimedRamp fade = track_.volume_fade->get();
    if (fade.start) {
      v = timed_ramp_value(fade, now);
      if (ramp_complete(fade, now)) {
        // The target goes into `volume` before the ramp is cleared; the other way round,
        // current_fade_gain could briefly return the level from before the fade.
        track_.volume->set(fade.to);
        track_.volume_fade->write([&](TimedRamp& r) {
          // A command may have started another fade since the snapshot was taken. Comparing the
          // start marks keeps that newer ramp from being cleared.
          if (r.start == fade.start) r.start.reset();
        });
        // Only a completed fade to 0.001 or less ends the track, and only without keeps_track; a
        // volume set straight to 0 leaves it running. The end is reported at the bottom of the
        // round, after the final gain is stored.
        faded_out = fade.to <= 0.001f && !fade.keeps_track;
      }
    }
  }
  // Pan.
  {
    const TimedRamp ramp = track_.pan_ramp->get();
    if (ramp.start) {
      // Each round writes the ramp's value into `pan` itself, so completion needs no separate
      // store of the target as volume does.
      track_.pan->store(timed_ramp_value(ramp, now));
      if (ramp_complete(ramp, now))
        track_.pan_ramp->write([&](TimedRamp& r) {
          if (r.start == ramp.start) r.start.reset();
        });
    }
  }
  // Pitch.
  float p = track_.pitch_ratio->get();
  {
    const TimedRamp ramp = track_.pitch_ramp->get();
    if (ramp.start) {
      // This ramp runs in speed ratios, not semitones: a target of 2 is an octave up.
      p = timed_ramp_value(ramp, now);
      if (ramp_complete(ramp, now)) {
        track_.pitch_ratio->set(ramp.to);
        track_.pitch_ramp->write([&](TimedRamp& r) {
          if (r.start == ramp.start) r.start.reset();
        });
      }
    }
  }
  // Modulation.
  if (auto lfo = track_.volume_lfo->load()) v *= lfo_value(*lfo, now);
  // Envelopes are evaluated in place, under their slots' read locks.
  track_.volume_automation->read([&](const std::optional<AutomationEnvelope>& env) {
    // An envelope replaces the fade and the LFO instead of scaling them, but file gain and global
    // volume still apply: 0.5 with a file gain of 0.8 and a global volume of 0.5 gives 0.2.
    if (env) v = automation_value(*env, now);
  });
  // Unlike the volume LFO, which multiplies, the pitch LFO's value replaces the ratio. pitch_ratio
  // itself stays untouched, so the plain pitch returns when the LFO is removed.
  if (auto lfo = track_.pitch_lfo->load()) p = lfo_value(*lfo, now);
  track_.pitch_automation->read([&](const std::optional<AutomationEnvelope>& env) {
    if (env) p = automation_value(*env, now);
  });
  track_.pan_automation->read([&](const std::optional<AutomationEnvelope>& env) {
    if (env) track_.pan->store(automation_value(*env, now));
  });
  // Gain and speed: the file's own gain under every volume.
  const float g = v * track_.file_gain->get() *
                  (track_.speech ? e.tracks.global_speech_volume : e.tracks.global_sound_volume).get();
  track_.effective_gain->store(g > 0.0f ? g : 0.0f);
  if (track_.sink) track_.sink->set_speed(p);
  track_.extra_sinks->read([&](const SinkList& list) {
    for (const auto& s : list)
      if (s) s->set_speed(p);
  });
  if (faded_out) return Next::End;
  return Next::Tick;
}

void TrackControl::finish() {
  const std::string name = track_.name->get();
  // These sinks belong to this instance, so they are stopped even when the map's entry of that
  // name is by now a newer track, which stays.
  if (track_.sink) track_.sink->stop();
  track_.extra_sinks->read([](const SinkList& v) {
    for (const auto& s : v)
      if (s) s->stop();
  });
  // The removed record is dropped outside the lock.
  std::optional<Track> removed;
  engine_->tracks.track_map.write([&](TrackMap& m) {
    auto it = m.find(name);
    if (it != m.end() && it->second.instance_id == track_.instance_id) {
      removed = std::move(it->second);
      m.erase(it);
    }
  });
}

void TrackControl::reload_refused(const std::string& error, Instant now) {
  if (!is_memory_refusal(error) && !is_track_limit_refusal(error)) return;  // not a refusal
  refusals_.refused(engine_->log, "repeat of '" + track_.name->get() + "': reload skipped", error);
  // Restarting the clock makes repeat_step wait the full delay again; a track without a delay
  // tries again on the next tick. Refusals by the track limit are treated the same way.
  track_.started_at->set(now);
}

// `ctl` is held by reference across the vocoder's co_await, so the caller must keep it alive until
// this returns, as update_track_effects does by awaiting it.
asio::awaitable<bool> start_reloaded_sound(TrackControl& ctl, SharedAudio audio, std::string path) {
  if (!audio || !ctl.can_start(*audio)) co_return false;
  const TrackControl::ReloadPitch pitch = ctl.draw_reload_pitch(std::chrono::steady_clock::now());
  const Track& t = ctl.track();
  const std::uint16_t channels = audio->channels;
  const std::uint32_t rate = audio->sample_rate;
  const bool reshape = t.play.reverse;
  // The decode cache's buffer plays as it is; a stretch or reversal makes
  // the track's own copy, charged before it is made.
  TrackControl::ReloadedSound sound{SampleBuffer(audio, &audio->samples), channels, rate, audio->metadata};
  if (pitch.vocoder || reshape) {
    const std::string what = "the repeat of '" + mask_url_userinfo(path) + "'";
    Result<ChargedSamples> own = err(std::string());
    if (pitch.vocoder) {
      if (!ctl.engine()->services.blocking_pool) co_return false;
      own = co_await charged_phase_vocoder(ctl.engine(), std::move(sound.samples), channels, rate, pitch.stretch,
                                           pitch.shift, what);
    } else {
      own = charged_copy(ctl.engine()->loading.memory_budget, audio->samples, what);
    }
    if (!own.ok()) {
      ctl.reload_refused(own.error(), std::chrono::steady_clock::now());
      debug_log(ctl.engine()->log, "repeat: " + own.error());
      co_return false;
    }
    // Works on the copy made by either branch, never on the decode cache's buffer, which others
    // may be playing.
    if (t.play.reverse) reverse_frames(own->samples, channels);
    sound.samples = std::move(own.value()).share();
  }
  // An unchanged clip stays alive through sound.samples. After a stretch or reversal this gives up
  // the hold on the decoded original before the play starts.
  audio.reset();
  // The clock is read again because the vocoder may have taken a while, and the repeat delay
  // counts from this instant.
  co_return ctl.start_reloaded(std::move(sound), path, pitch, std::chrono::steady_clock::now());
}

asio::awaitable<void> update_track_effects(Track track, TrackContextHandle engine, ControlOptions options) {
  TrackControl ctl(std::move(track), std::move(engine), std::move(options));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  asio::error_code ec;
  timer.expires_after(TrackControl::kFirstWait);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (;;) {
    timer.expires_after(ctl.tick());
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    TrackControl::Next next = ctl.after_tick(std::chrono::steady_clock::now());
    if (next == TrackControl::Next::Reload) {
      const std::string path = ctl.reload_path();
      // No round runs while the load is awaited. Ramps are computed from the clock, so the next
      // round continues at the value due by then.
      Result<SharedAudio> loaded = co_await load_repeat_audio(ctl.engine(), path, ctl.options().ytdlp,
                                                              ctl.options().load_timeout, ctl.options().priority);
      bool started = false;
      if (loaded.ok()) {
        started = co_await start_reloaded_sound(ctl, std::move(loaded.value()), path);
      } else {
        ctl.reload_refused(loaded.error(), std::chrono::steady_clock::now());
      }
      if (started)
        next = TrackControl::Next::Tick;
      else
        next = ctl.control_round(std::chrono::steady_clock::now());
    }
    if (next == TrackControl::Next::End) break;
  }
  // During this wait the entry is still in the map. If a new track takes the name meanwhile, the
  // instance check in finish leaves it alone.
  timer.expires_after(TrackControl::kEndWait);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ctl.finish();
}

asio::awaitable<void> track_control_task(Track track, TrackContextHandle engine, ControlOptions options) {
  co_await update_track_effects(std::move(track), std::move(engine), std::move(options));
}

void spawn_track_control_task(const TrackContextHandle& engine, Track track, ControlOptions options,
                              asio::any_io_executor fallback) {
  asio::any_io_executor ex =
      engine->services.runtime ? engine->services.runtime->next_executor() : engine->services.executor;
  if (!ex) ex = fallback;
  if (!ex) return;
  // The task is detached and outlives this call, so it takes the track, engine handle and options
  // by value.
  asio::co_spawn(ex, track_control_task(std::move(track), engine, std::move(options)), asio::detached);
}

}  // namespace velmora

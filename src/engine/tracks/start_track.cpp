#include "engine/tracks/start_track.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include "base/duration.hpp"
#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "base/memory_budget.hpp"
#include "base/request_limits.hpp"
#include "base/text.hpp"
#include "engine/dsp/phase_vocoder.hpp"
#include "engine/tracks/buffer_prep.hpp"
#include "engine/tracks/charged_buffers.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/region_sources.hpp"
#include "engine/tracks/shot_mix.hpp"
#include "engine/tracks/sound_end.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/start_services.hpp"
#include "engine/tracks/step_aside.hpp"
#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/stream_sources.hpp"
#include "engine/tracks/track_builder.hpp"
#include "engine/tracks/track_loading.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/track_values.hpp"
#include "engine/tracks/voice.hpp"
#include "engine/tracks/ytdlp_stream.hpp"

namespace velmora {

namespace {

std::string extension_of(const std::string& path) { return ascii_lower(path_extension(path).value_or("")); }

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string flag(bool b) { return b ? "true" : "false"; }

// File texts in log lines never show the user part of an address.
std::string masked(const std::string& file) { return mask_url_userinfo(file); }

// Binaural preparation for a start, on the voice that will play (its
// output rate already set): the error text when it fails, after reporting it.
std::optional<std::string> prepare_binaural(VoiceProcessor& voice) {
  auto r = voice_prepare_binaural(voice);
  if (r.ok()) return std::nullopt;
  report_voice_error(voice.handles(), r.error());
  return r.error();
}

// One stream-open attempt: on success the track takes the source's rate and
// a binaural track prepares its renderer; on failure the error is logged and
// there is no source.
template <class Opened, class LogFn>
std::unique_ptr<audio::Source> take_stream_source(Result<std::unique_ptr<Opened>> opened, Track& t,
                                                  std::uint8_t spatial, std::uint32_t& rate,
                                                  std::optional<std::string>& binaural_error, VoiceProcessor*& voice,
                                                  LogFn log) {
  if (!opened.ok()) {
    log(opened.error());
    return nullptr;
  }
  voice = &opened.value()->voice();
  rate = opened.value()->sample_rate();
  t.output_rate->store(rate);
  if (spatial == 1) binaural_error = prepare_binaural(opened.value()->voice());
  return std::move(opened.value());
}

struct StreamOpen {
  std::unique_ptr<audio::Source> source;
  std::uint32_t rate = 0;
};

// The blocking part of opening a yt-dlp stream, run on the pool.
struct YtdlpOpenJob {
  std::string url;
  YtdlpSettings settings;
  std::shared_ptr<std::unique_ptr<VoiceProcessor>> voice;
  StreamLog log;
  std::shared_ptr<MemoryCharge> charge;
  Result<YtdlpStream> operator()() {
    return start_ytdlp_stream(url, settings, std::move(*voice), log, std::move(*charge));
  }
};

// ------------------------------------------------------------ the start's steps
// A start runs these in order over one StartWork record; a step that refuses
// the start gives the reply.

struct StartWork {
  std::optional<std::chrono::nanoseconds> duration;
  std::uint64_t id = 0;
  bool repeat_mode = false;
  std::optional<std::string> repeat_pattern;
  std::string resolved;
  std::shared_ptr<audio::Sink> sink;
  // Pitch and time.
  float speed = 1.0f;
  bool formant_shift = false;
  bool vocoder = false;
  float pitch_ratio = 1.0f;
  // The track being built and its levels.
  Track t;
  float init_vol = 1.0f;
  std::optional<Instant> fade_start;
  float file_gain = 1.0f;
  std::uint8_t spatial = 0;
  bool looping = false;
  std::string ext;
  bool web_video = false;
  std::optional<std::string> binaural_error;
  // The clip.
  bool streaming = false;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  // The decode cache's buffer, shared read-only; a step that reshapes the
  // clip (fades, reverse, loop blend, stretch) works on the track's own copy.
  SampleBuffer samples;
  std::optional<std::vector<float>> reshaped;
  MemoryCharge reshaped_charge;
  std::optional<VwavMetadata> metadata;
  std::optional<float> loop_start, loop_end;
  std::optional<std::string> preset;
  std::optional<std::string> meta_bus;
};

// How the track's source ends: one-shots ring out their effects' tails; a
// part of a gapless sequence publishes its end and starts at the end of the
// part before it.
SoundEndPlan sound_end_plan(TrackContext& e, const StartTrackArgs& a, const StartWork& w) {
  SoundEndPlan plan;
  plan.ring_out = !w.looping && !w.repeat_mode;
  plan.publish = a.publish_end;
  plan.start_at = a.start_at_end_of;
  if (std::shared_ptr<audio::Mixer> mixer = e.output.current_handle().mixer()) {
    plan.clock = mixer->render_clock();
    plan.output_rate = mixer->sample_rate();
  }
  plan.speed = w.pitch_ratio;
  return plan;
}

void log_start_request(const LogSink& log, const StartTrackArgs& a) {
  if (!debug_log_enabled(log)) return;
  const PlayOptions& p = a.play;
  debug_log(log, "start_track ENTER: name='" + p.name + "', file='" + masked(p.file) +
                     "', volume=" + debug_float(p.volume) + ", fadein=" + debug_float(p.fadein) +
                     ", pan=" + debug_float(p.pan) + ", pitch=" + debug_float(p.pitch) + ", loop=" + flag(a.loop) +
                     ", duration=" + debug_opt_float(p.play_duration) +
                     ", repeat_delay=" + debug_opt_float(p.repeat_delay) + ", replace_existing=" + flag(p.replace) +
                     ", replace_on_end=" + flag(p.replace_on_end) + ", reverse=" + flag(p.reverse) +
                     ", start_at=" + debug_float(p.start_at) + ", loop_start=" + debug_opt_float(p.loop_start) +
                     ", loop_end=" + debug_opt_float(p.loop_end));
}

// Stops a track of the same name when asked to replace it, takes an instance
// id and refuses a name that is taken.
std::optional<std::string> claim_name(TrackContext& e, const StartTrackArgs& a, StartWork& w) {
  const PlayOptions& p = a.play;
  if (a.before_register) {
    // A part built ahead of its seam: the name is its predecessor's until
    // then, and its wait decides whether it takes it.
    w.id = next_instance_id(e.tracks.track_id_counter);
    return std::nullopt;
  }
  if (p.replace) {
    debug_log(e.log, "start_track: replace_existing enabled; stopping prior '" + p.name + "'");
    // The start takes over the place of the track it replaces.
    if (!w.t.held_place)
      if (std::optional<Track> prior = find_track(e, p.name)) w.t.held_place = prior->held_place;
    remove_and_stop_track(e, p.name);
  }
  w.id = next_instance_id(e.tracks.track_id_counter);
  debug_log(e.log, "start_track: generated track_id=" + std::to_string(w.id));
  if (auto aside = free_name_of_stopped_track(e.tracks.track_map, p.name))
    debug_log(e.log, "start_track: stopped '" + p.name + "' steps aside as '" + *aside + "'");
  const bool taken = e.tracks.track_map.read([&](const TrackMap& m) { return m.count(p.name) != 0; });
  if (taken && !p.replace) {
    debug_log(e.log, "start_track: ERROR - track '" + p.name + "' already exists");
    return "Error: '" + p.name + "' already exists";
  }
  debug_log(e.log, taken ? "start_track: '" + p.name + "' exists but will be replaced"
                         : "start_track: name '" + p.name + "' available, proceeding");
  return std::nullopt;
}

// The start's place under the track limit: the one it was given or took
// over, else one of its own; at the limit the start is refused before any
// of it is built.
std::optional<std::string> take_track_place(TrackContext& e, StartWork& w) {
  if (w.t.held_place) return std::nullopt;
  Result<SharedTrackPlace> place = e.tracks.track_places.take_shared();
  if (!place) {
    debug_log(e.log, "start_track: " + place.error());
    return place.error();
  }
  w.t.held_place = std::move(place.value());
  return std::nullopt;
}

// A '*' pattern with a duration (or forced), or replace-on-end, repeats.
void plan_repeats(const LogSink& log, const StartTrackArgs& a, StartWork& w) {
  const PlayOptions& p = a.play;
  const bool wildcard = p.file.find_first_of("*?") != std::string::npos;
  w.repeat_mode = (wildcard && (w.duration.has_value() || a.force_repeat)) || p.replace_on_end;
  debug_log(log, "start_track: repeat_mode=" + flag(w.repeat_mode) + ", wildcard=" + flag(wildcard) +
                     ", duration_given=" + flag(w.duration.has_value()) + ", force_repeat=" + flag(a.force_repeat) +
                     ", replace_on_end=" + flag(p.replace_on_end));
  if (wildcard || w.repeat_mode) w.repeat_pattern = p.file;
  debug_log(log, "start_track: wildcard=" + flag(wildcard) + ", file='" + masked(p.file) + "', repeat_pattern=" +
                     (w.repeat_pattern ? "'" + masked(*w.repeat_pattern) + "'" : std::string("none")));
}

// The file the track plays; when none is found, what stands in the way is
// stopped and the start refused.
asio::awaitable<std::optional<std::string>> resolve_start_file(TrackContextHandle engine, const StartTrackArgs& a,
                                                               StartWork& w) {
  TrackContext& e = *engine;
  const PlayOptions& p = a.play;
  if (a.pre_resolved_file) {
    w.resolved = *a.pre_resolved_file;
    debug_log(e.log,
              "start_track: using pre-resolved file '" + masked(w.resolved) + "' for pattern '" + masked(p.file) + "'");
    co_return std::nullopt;
  }
  Result<std::optional<std::string>> checked = resolve_track_file(e, p.file);
  if (!checked) {
    co_await stop_existing_tracks(engine, p.name, a.fadeout);
    co_return checked.error();
  }
  std::optional<std::string>& found = checked.value();
  if (!found) {
    debug_log(e.log, "start_track: ERROR - file not found: '" + masked(p.file) + "'");
    co_await stop_existing_tracks(engine, p.name, a.fadeout);
    co_return "Error: file not found: " + p.file;
  }
  w.resolved = *found;
  debug_log(e.log, "start_track: resolved file pattern '" + masked(p.file) + "' -> '" + masked(w.resolved) + "'");
  co_return std::nullopt;
}

// A new sink, silent until its source is appended.
std::optional<std::string> open_start_sink(TrackContext& e, const PlayOptions& p, StartWork& w) {
  debug_log(e.log, "start_track: creating sink");
  auto sink_r = create_sink(e.output);
  if (!sink_r.ok()) {
    debug_log(e.log, "start_track: ERROR creating sink: " + sink_r.error());
    return "Error creating sink: " + sink_r.error();
  }
  debug_log(e.log, "start_track: sink created successfully");
  w.sink = sink_r.value();
  w.sink->pause();
  w.init_vol = p.fadein > 0.0f ? 0.001f : p.volume;
  debug_log(e.log, "start_track: setting initial_volume=" + debug_float(w.init_vol) +
                       " (fadein=" + debug_float(p.fadein) + ")");
  w.sink->set_volume(1.0f);
  return std::nullopt;
}

// Time stretch and formant-keeping pitch need the vocoder; plain pitch is
// the sink's speed.
void plan_pitch(const LogSink& log, const PlayOptions& p, StartWork& w) {
  w.speed = p.time_stretch ? std::max(*p.time_stretch, 0.0001f) : 1.0f;
  w.formant_shift = p.formant && std::fabs(p.pitch) > 0.0001f;
  w.vocoder = std::fabs(w.speed - 1.0f) > 0.0001f || w.formant_shift;
  w.pitch_ratio = p.pitch != 0.0f ? std::exp2(p.pitch / 12.0f) : 1.0f;
  if (w.formant_shift) w.pitch_ratio = 1.0f;
  if (p.pitch != 0.0f)
    debug_log(log,
              "start_track: pitch_semitones=" + debug_float(p.pitch) + " -> pitch_ratio=" + debug_float(w.pitch_ratio));
  w.sink->set_speed(w.pitch_ratio);
}

// The track's first cells: id, sink, fade-in, pan, place, and what the clip
// will need.
void begin_track(TrackContext& e, const StartTrackArgs& a, StartWork& w) {
  const PlayOptions& p = a.play;
  Track& t = w.t;
  t.instance_id = w.id;
  t.sink = w.sink;
  if (p.fadein > 0.0f) {
    debug_log(e.log, "start_track: setting up volume fade: 0.001 -> " + debug_float(p.volume) + " over " +
                         debug_float(p.fadein) + "s");
    w.fade_start = std::chrono::steady_clock::now();
  }
  debug_log(e.log, "start_track: pan=" + debug_float(p.pan));
  w.file_gain = manifest_file_gain(e, w.resolved);
  w.spatial = p.spatial_mode == 1 ? 1 : 0;
  t.output_rate->store(48000);

  w.looping = a.loop && !p.replace_on_end;
  w.ext = extension_of(w.resolved);
  w.web_video = is_youtube_url(w.resolved);
  w.loop_start = p.loop_start;
  w.loop_end = p.loop_end;
  w.preset = p.effect_preset;
}

// Streams a plain start when asked: a web video through yt-dlp, a local file
// through the decoder (Ogg) or the file stream. Sets `streaming` when a
// source plays; without one the clip is loaded instead.
asio::awaitable<std::optional<std::string>> stream_clip(TrackContextHandle engine, const StartTrackArgs& a,
                                                        StartWork& w) {
  TrackContext& e = *engine;
  const PlayOptions& p = a.play;
  Track& t = w.t;
  const bool plain = !w.looping && !w.repeat_mode && !p.reverse && p.start_at == 0.0f && !p.loop_start && !p.loop_end;
  if (!p.stream || !plain || starts_with(w.resolved, "bank://")) co_return std::nullopt;
  const bool http = starts_with(w.resolved, "http://") || starts_with(w.resolved, "https://");
  if (http && !w.web_video) co_return std::nullopt;
  if (w.vocoder) co_return "Error: time_stretch/formant not supported in streaming mode";
  t.spatial_mode->store(w.spatial);
  std::unique_ptr<audio::Source> source;
  VoiceProcessor* voice = nullptr;
  if (w.web_video) {
    StreamLog log;
    if (debug_log_enabled(e.log)) {
      auto sink_fn = DebugLogSink(e.log.debug_enabled, e.log.debug_path);
      log =
          std::make_shared<const std::function<void(std::string_view)>>([sink_fn](std::string_view m) { sink_fn(m); });
    }
    // The stream's buffers are charged before it starts.
    auto charge = e.loading.memory_budget.charge(ytdlp_stream_bytes(), "the stream of '" + masked(w.resolved) + "'");
    if (!charge) co_return charge.error();
    RequestContext rc;
    rc.ytdlp = p.ytdlp;
    YtdlpOpenJob job{w.resolved, effective_ytdlp_settings(e.loading.ytdlp.get(), rc),
                     std::make_shared<std::unique_ptr<VoiceProcessor>>(track_voice(t, e)), log,
                     std::make_shared<MemoryCharge>(std::move(charge.value()))};
    Result<YtdlpStream> st = co_await run_blocking(*e.services.blocking_pool, std::move(job));
    if (st.ok()) {
      w.rate = st->sample_rate;
      t.output_rate->store(w.rate);
      if (w.spatial == 1) w.binaural_error = prepare_binaural(st->source->voice());
      voice = &st->source->voice();
      source = std::move(st->source);
    } else {
      debug_log(e.log, "start_track: yt streaming load error '" + masked(w.resolved) + "': " + st.error());
    }
  }
  if (!source && !http && w.ext == "ogg") {
    source = take_stream_source(
        open_decoder_stream_source(w.resolved, track_voice(t, e)), t, w.spatial, w.rate, w.binaural_error, voice,
        [&](const std::string& error) {
          debug_log(e.log, "start_track: FFmpeg streaming load error '" + masked(w.resolved) + "': " + error);
        });
  }
  if (!source && !http) {
    source = take_stream_source(
        open_file_stream_source(w.resolved, track_voice(t, e)), t, w.spatial, w.rate, w.binaural_error, voice,
        [&](const std::string& error) {
          debug_log(e.log, "start_track: streaming fallback load error '" + masked(w.resolved) + "': " + error);
        });
  }
  if (source) {
    w.sink->append(with_sound_end(std::move(source), voice, nullptr, sound_end_plan(e, a, w)));
    w.streaming = true;
  }
  co_return std::nullopt;
}

// The track's own copy of its clip, made (and charged to the memory budget)
// the first time a step reshapes it.
Result<std::vector<float>*> reshaped_samples(TrackContext& e, StartWork& w) {
  if (!w.reshaped) {
    auto charge = e.loading.memory_budget.charge(static_cast<std::uint64_t>(w.samples->size()) * sizeof(float),
                                                 "a reshaped copy of '" + masked(w.resolved) + "'");
    if (!charge) return err(charge.error());
    w.reshaped_charge = std::move(charge.value());
    w.reshaped.emplace(*w.samples);
  }
  return &*w.reshaped;
}

// The samples as they stand: the own copy once there is one.
const std::vector<float>& current_samples(const StartWork& w) { return w.reshaped ? *w.reshaped : *w.samples; }

// Loads the whole clip; when it cannot be loaded, what stands in the way is
// stopped and the start refused.
asio::awaitable<std::optional<std::string>> load_clip(TrackContextHandle engine, const StartTrackArgs& a,
                                                      StartWork& w) {
  TrackContext& e = *engine;
  const PlayOptions& p = a.play;
  debug_log(e.log, "start_track: loading audio from '" + masked(w.resolved) + "'");
  Result<SharedAudio> loaded = co_await load_track_audio(
      engine, w.resolved, p.load_timeout.value_or(e.loading.load_timeout), p.priority, p.ytdlp);
  if (!loaded.ok()) {
    debug_log(e.log, "start_track: ERROR loading file '" + masked(w.resolved) + "': " + loaded.error());
    co_await stop_existing_tracks(engine, p.name, a.fadeout);
    co_return load_error_reply("Error loading file '" + w.resolved + "': ", loaded.error());
  }
  const SharedAudio& audio = loaded.value();
  debug_log(e.log, "start_track: loaded audio - channels=" + std::to_string(audio->channels) + ", sample_rate=" +
                       std::to_string(audio->sample_rate) + ", samples=" + std::to_string(audio->samples.size()));
  w.rate = audio->sample_rate;
  w.channels = audio->channels;
  w.samples = SampleBuffer(audio, &audio->samples);
  w.metadata = audio->metadata;
  // The opus de-click softens a one-shot's two ends; a loop keeps what the
  // file holds, up to its seam.
  if (w.ext == "opus" && p.fadein <= 0.012f && !w.looping) {
    auto own = reshaped_samples(e, w);
    if (!own) co_return own.error();
    apply_edge_fades(**own, w.channels, w.rate);
  }
  co_return std::nullopt;
}

// A VWAV clip's own settings fill what the request left open: loop points,
// preset, bus, spatial tag, gain and the tempo.
void apply_clip_metadata(TrackContext& e, StartWork& w) {
  if (!w.metadata) return;
  const VwavMetadata& m = *w.metadata;
  if (m.loop_start && !w.loop_start) w.loop_start = static_cast<float>(static_cast<double>(*m.loop_start) / w.rate);
  if (m.loop_end && !w.loop_end) w.loop_end = static_cast<float>(static_cast<double>(*m.loop_end) / w.rate);
  if (m.preset && !w.preset) w.preset = m.preset;
  if (m.bus) w.meta_bus = m.bus;
  if (m.tags) {
    bool bin = false, stereo = false;
    for (const auto& tag : *m.tags) {
      if (ascii_iequals(tag, "binaural")) bin = true;
      if (ascii_iequals(tag, "stereo")) stereo = true;
    }
    if (bin)
      w.spatial = 1;
    else if (stereo)
      w.spatial = 0;
  }
  // The file's own gain replaces the manifest's.
  w.file_gain = file_gain_of(e, w.resolved, w.metadata);
  if (m.bpm)
    e.tempo.write([&](float& tempo) {
      if (std::fabs(tempo - 120.0f) < 1.1920929e-7f) tempo = *m.bpm;
    });
}

// The loaded clip through the vocoder on the blocking pool, when the track
// stretches or shifts by formant.
asio::awaitable<std::optional<std::string>> stretch_clip(TrackContextHandle engine, const StartTrackArgs& a,
                                                         StartWork& w) {
  if (!w.vocoder) co_return std::nullopt;
  const float semitones = w.formant_shift ? a.play.pitch : 0.0f;
  // The vocoder reads the shared clip in place; an own copy stays charged
  // until it is done with it.
  SampleBuffer input = w.samples;
  if (w.reshaped) input = share_charged(std::move(*w.reshaped), std::move(w.reshaped_charge));
  w.reshaped.reset();
  Result<ChargedSamples> v = co_await charged_phase_vocoder(engine, std::move(input), w.channels, w.rate, w.speed,
                                                            semitones, "the time stretch of '" + masked(w.resolved) + "'");
  if (!v.ok()) co_return v.error();
  w.reshaped = std::move(v->samples);
  w.reshaped_charge = std::move(v->charge);
  co_return std::nullopt;
}

// The loaded clip made ready (reverse, a VWAV file's loop blend, the region)
// and appended to the sink as the track's source.
std::optional<std::string> prepare_clip_source(TrackContext& e, const StartTrackArgs& a, StartWork& w) {
  const PlayOptions& p = a.play;
  Track& t = w.t;
  const std::uint16_t channels = w.channels;
  const std::uint32_t rate = w.rate;
  // A VWAV file's loop blend is the only change a loop makes to the clip:
  // the loop's points stay where they were asked and nothing is faded.
  const float xfade_ms = w.looping && w.metadata && w.metadata->loop_xfade_ms ? *w.metadata->loop_xfade_ms : 0.0f;
  if (p.reverse || xfade_ms > 0.0f) {
    auto own = reshaped_samples(e, w);
    if (!own) return own.error();
    if (p.reverse) reverse_frames(**own, channels);
  }
  const RegionPositions pos =
      region_positions(current_samples(w).size(), channels, rate, p.start_at, w.loop_start, w.loop_end);
  if (xfade_ms > 0.0f && channels != 0 && !current_samples(w).empty()) {
    const std::optional<std::uint64_t> loop_end_frame =
        pos.end ? std::optional<std::uint64_t>(*pos.end / 2) : std::nullopt;
    crossfade_loop_boundary(*w.reshaped, channels, rate, pos.loop_start / 2, xfade_ms, loop_end_frame);
  }
  t.output_rate->store(rate);
  t.spatial_mode->store(w.spatial);
  w.sink->set_speed(w.pitch_ratio);
  if (w.meta_bus) t.route_to(get_or_create_bus(e.dsp.bus_map, *w.meta_bus));

  // One buffer for the source and the track: the shared clip, or the
  // track's own copy holding its charge.
  SampleBuffer buffer = w.reshaped ? share_charged(std::move(*w.reshaped), std::move(w.reshaped_charge)) : w.samples;
  w.reshaped.reset();
  const std::uint64_t start_idx = pos.start;
  auto voice = track_voice(t, e);
  if (w.spatial == 1) w.binaural_error = prepare_binaural(*voice);
  if (w.looping) {
    auto src = std::make_unique<LoopingTrackSource>(buffer, channels, rate, std::move(voice), pos.loop_start, pos.end,
                                                    start_idx, t.cursor);
    src->end_after_pass(t.finish_loop);
    VoiceProcessor* v = &src->voice();
    w.sink->append(with_sound_end(std::move(src), v, nullptr, sound_end_plan(e, a, w)));
  } else if (w.repeat_mode && !a.publish_end && !a.start_at_end_of) {
    // A repeating track's plays share its voice through a mix, so each
    // play's tail rings on under the next.
    auto src =
        build_track_source(buffer, channels, rate, neutral_voice(), start_idx, pos.end, t.cursor, e.playback_tap);
    t.sample_rate = rate;
    play_through_mix(e, t, std::move(src), nullptr, std::move(voice));
  } else {
    auto src =
        build_track_source(buffer, channels, rate, std::move(voice), start_idx, pos.end, t.cursor, e.playback_tap);
    TrackSource* clip = src.get();
    w.sink->append(with_sound_end(std::move(src), &clip->voice(), clip, sound_end_plan(e, a, w)));
  }
  t.samples = std::move(buffer);
  t.cursor->store(start_idx);
  return std::nullopt;
}

// The record filled from the options and the clip, the file gain in a cell
// of its own under the volume. Then the deadline and repeat delay.
void set_levels_and_times(TrackContext& e, const StartTrackArgs& a, StartWork& w) {
  const PlayOptions& p = a.play;
  Track& t = w.t;
  TrackFill fill = track_fill_from(p);
  fill.file = w.resolved;
  fill.channels = w.channels;
  fill.rate = w.rate;
  fill.gain = w.file_gain;
  fill.global_volume = e.tracks.global_sound_volume.get();
  fill.fade_curve = RampCurve::Linear;
  if (w.fade_start) fill.now = *w.fade_start;
  fill_track(t, fill);
  t.play = p;

  const Instant now = std::chrono::steady_clock::now();
  if (w.duration) t.deadline->set(now + *w.duration);
  std::optional<float> repeat_delay = p.repeat_delay;
  if (p.repeat_delay_expr) repeat_delay = pick_random_from_list(p.repeat_delay_expr, p.repeat_delay.value_or(0.0f));
  t.repeat_delay->set(repeat_delay);
  if (repeat_delay) t.started_at->set(now);
}

// The rest of the record: what only a play start has.
void fill_track_record(const StartTrackArgs& a, StartWork& w) {
  const PlayOptions& p = a.play;
  Track& t = w.t;
  t.pitch_ratio->set(w.pitch_ratio);
  t.looping = w.looping;
  t.repeat_pattern->set(w.repeat_pattern);
  t.auto_repeat->set(w.repeat_mode);
  t.repeat_delay_expr->set(p.repeat_delay_expr);
  t.loop_start = w.loop_start;
  t.loop_end = w.loop_end;
  t.streaming = w.streaming;
  t.metadata = w.metadata;
  t.sound_end = a.publish_end;
}

// The effect preset (the request's, else the clip's), the bus's and the
// master's effects.
asio::awaitable<std::optional<std::string>> apply_start_effects(TrackContextHandle engine, StartWork& w) {
  Track& t = w.t;
  if (w.preset && !w.preset->empty()) {
    Result<void> r = co_await start_apply_effect_options(engine, t, *w.preset);
    if (!r.ok()) co_return "Error applying effect preset '" + *w.preset + "': " + r.error();
  }
  if (t.routed_bus()) {
    Result<void> r = co_await start_apply_bus_effects(engine, t);
    if (!r.ok()) co_return "Error applying bus effects: " + r.error();
  }
  Result<void> r = co_await start_apply_master_effects(engine, t);
  if (!r.ok()) co_return "Error applying master effects: " + r.error();
  co_return std::nullopt;
}

// The track's control task, with the start's load choices and yt-dlp settings.
void spawn_control(const TrackContextHandle& engine, const PlayOptions& p, StartWork& w, asio::any_io_executor here) {
  TrackContext& e = *engine;
  ControlOptions opts;
  opts.load_timeout = p.load_timeout.value_or(e.loading.load_timeout);
  opts.priority = p.priority;
  RequestContext rc;
  rc.ytdlp = p.ytdlp;
  opts.ytdlp = effective_ytdlp_settings(e.loading.ytdlp.get(), rc);
  spawn_track_control_task(engine, w.t, std::move(opts), here);
}

std::string start_reply(const StartTrackArgs& a, const StartWork& w) {
  const PlayOptions& p = a.play;
  std::string reply = "OK: " + std::string(a.loop ? "loop" : "play") + " '" + p.name + "' started";
  if (w.duration) reply += " for " + fixed_decimal_text(*p.play_duration, 1) + "s";
  if (w.repeat_mode) reply += " (auto-repeat: pattern=" + w.repeat_pattern.value_or("") + ", enabled=true)";
  if (w.binaural_error) reply = "AError: " + *w.binaural_error + " (falling back to stereo); " + reply;
  return reply;
}

}  // namespace

asio::awaitable<std::string> start_track(TrackContextHandle engine, StartTrackArgs a) {
  TrackContext& e = *engine;
  const PlayOptions& p = a.play;
  StartWork w;
  w.duration = play_duration(p.play_duration);
  log_start_request(e.log, a);
  w.t.held_place = a.place;
  if (auto refused = claim_name(e, a, w)) co_return *refused;
  if (auto refused = take_track_place(e, w)) co_return *refused;
  plan_repeats(e.log, a, w);
  std::optional<std::string> refused = co_await resolve_start_file(engine, a, w);
  if (refused) co_return *refused;
  refused = open_start_sink(e, p, w);
  if (refused) co_return *refused;
  plan_pitch(e.log, p, w);
  begin_track(e, a, w);
  refused = co_await stream_clip(engine, a, w);
  if (refused) co_return *refused;
  if (!w.streaming) {
    refused = co_await load_clip(engine, a, w);
    if (refused) co_return *refused;
    apply_clip_metadata(e, w);
    refused = co_await stretch_clip(engine, a, w);
    if (refused) co_return *refused;
    refused = prepare_clip_source(e, a, w);
    if (refused) co_return *refused;
  }
  set_levels_and_times(e, a, w);
  fill_track_record(a, w);
  refused = co_await apply_start_effects(engine, w);
  if (refused) co_return *refused;
  // The sink plays once every chain is in place, so that even a short
  // sound's first frame goes through its effects and counts their tails.
  w.sink->play();

  if (a.before_register && !co_await a.before_register(w.t)) {
    stop_track_audio(w.t);
    co_return "Error: '" + p.name + "' was not started: the part before it did not end";
  }
  const bool inserted = e.tracks.track_map.write([&](TrackMap& m) { return m.emplace(p.name, w.t).second; });
  if (!inserted) co_return "Error: '" + p.name + "' already exists";
  asio::any_io_executor here = co_await asio::this_coro::executor;
  spawn_control(engine, p, w, here);

  std::string reply = start_reply(a, w);
  debug_log(e.log, "start_track: " + masked(reply));
  co_return reply;
}

}  // namespace velmora

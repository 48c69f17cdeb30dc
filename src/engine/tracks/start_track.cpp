#include "engine/tracks/start_track.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>

#include "base/duration.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"
#include "engine/dsp/phase_vocoder.hpp"
#include "engine/tracks/ytdlp_stream.hpp"
#include "engine/tracks/buffer_prep.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/region_sources.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/start_services.hpp"
#include "engine/tracks/stream_sources.hpp"
#include "engine/tracks/track_loading.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/voice.hpp"
#include "engine/tracks/stop_tracks.hpp"

namespace velmora {

namespace {

bool read_float(std::string_view t, float& out) {
  t = trim_unicode_ws(t);
  if (t.empty()) return false;
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Reads like a plain decimal: no hexadecimal forms, no infinities or NaN.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  out = v;
  return true;
}

std::string extension_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || last == "..") return {};
  std::string e = last.substr(dot + 1);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string fixed1(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(v));
  return buf;
}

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
                                                  std::optional<std::string>& binaural_error, LogFn log) {
  if (!opened.ok()) {
    log(opened.error());
    return nullptr;
  }
  rate = opened.value()->sample_rate();
  t.output_rate->store(rate);
  if (spatial == 1) binaural_error = prepare_binaural(opened.value()->voice());
  return std::move(opened.value());
}

float file_gain_from_manifest(TrackContext& e, const std::string& file) {
  return e.tracks.applied_gain_manifest.read([&](const GainManifestMap& m) {
    auto it = m.find(file);
    return it == m.end() ? 1.0f : static_cast<float>(std::pow(10.0, it->second / 20.0));
  });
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
  Result<YtdlpStream> operator()() { return start_ytdlp_stream(url, settings, std::move(*voice), log); }
};

}  // namespace

std::optional<std::chrono::nanoseconds> play_duration(std::optional<float> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0f) return std::nullopt;
  return seconds_to_duration(static_cast<double>(*seconds));
}

float pick_random_from_list(const std::optional<std::string>& expr, float fallback) {
  if (!expr) return fallback;
  const std::string& t = *expr;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const auto c = t.find(',', from);
    pieces.push_back(std::string_view(t).substr(from, c == std::string::npos ? std::string::npos : c - from));
    if (c == std::string::npos) break;
    from = c + 1;
  }
  if (!is_valid_utf8(t)) return fallback;
  if (pieces.size() == 2) {
    float a, b;
    if (!read_float(pieces[0], a) || !read_float(pieces[1], b)) return fallback;
    if (!std::isfinite(a) || !std::isfinite(b)) return fallback;
    const float lo = std::min(a, b), hi = std::max(a, b);
    if (lo == hi) return lo;
    std::uniform_real_distribution<double> d(lo, hi);
    return std::clamp(static_cast<float>(d(track_random())), lo, hi);
  }
  float v;
  if (!read_float(t, v)) return fallback;
  return v;
}

asio::awaitable<std::string> start_track(TrackContextHandle engine, StartTrackArgs a) {
  TrackContext& e = *engine;
  const std::optional<std::chrono::nanoseconds> duration = play_duration(a.duration);
  if (debug_log_enabled(e.log)) {
    debug_log(e.log, "start_track ENTER: name='" + a.name + "', file='" + masked(a.file) + "', volume=" + debug_float(a.volume) +
                     ", fadein=" + debug_float(a.fadein) + ", pan=" + debug_float(a.pan) +
                     ", pitch=" + debug_float(a.pitch) + ", loop=" + flag(a.loop) +
                     ", duration=" + debug_opt_float(a.duration) + ", repeat_delay=" + debug_opt_float(a.repeat_delay) +
                     ", replace_existing=" + flag(a.replace_existing) + ", replace_on_end=" + flag(a.replace_on_end) +
                     ", reverse=" + flag(a.reverse) + ", start_at=" + debug_float(a.start_at) +
                     ", loop_start=" + debug_opt_float(a.loop_start) + ", loop_end=" + debug_opt_float(a.loop_end));
  }
  if (a.replace_existing) {
    debug_log(e.log, "start_track: replace_existing enabled; stopping prior '" + a.name + "'");
    remove_and_stop_track(e, a.name);
  }
  const std::uint64_t id = next_instance_id(e.tracks.track_id_counter);
  debug_log(e.log, "start_track: generated track_id=" + std::to_string(id));
  const bool taken = e.tracks.track_map.read([&](const TrackMap& m) { return m.count(a.name) != 0; });
  if (taken && !a.replace_existing) {
    debug_log(e.log, "start_track: ERROR - track '" + a.name + "' already exists");
    co_return "Error: '" + a.name + "' already exists";
  }
  debug_log(e.log, taken ? "start_track: '" + a.name + "' exists but will be replaced"
                     : "start_track: name '" + a.name + "' available, proceeding");

  // Repeat settings.
  const bool wildcard = a.file.find_first_of("*?") != std::string::npos;
  const bool repeat_mode = (wildcard && (duration.has_value() || a.force_repeat)) || a.replace_on_end;
  debug_log(e.log, "start_track: repeat_mode=" + flag(repeat_mode) + ", wildcard=" + flag(wildcard) +
                   ", duration_given=" + flag(duration.has_value()) + ", force_repeat=" + flag(a.force_repeat) +
                   ", replace_on_end=" + flag(a.replace_on_end));
  std::optional<std::string> repeat_pattern;
  if (wildcard || repeat_mode) repeat_pattern = a.file;
  debug_log(e.log, "start_track: wildcard=" + flag(wildcard) + ", file='" + masked(a.file) +
                   "', repeat_pattern=" + (repeat_pattern ? "'" + masked(*repeat_pattern) + "'" : std::string("none")));

  // File.
  std::string resolved;
  if (a.pre_resolved_file) {
    resolved = *a.pre_resolved_file;
    debug_log(e.log, "start_track: using pre-resolved file '" + masked(resolved) + "' for pattern '" + masked(a.file) + "'");
  } else {
    std::optional<std::string> found = resolve_track_file(e, a.file);
    if (!found) {
      debug_log(e.log, "start_track: ERROR - file not found: '" + masked(a.file) + "'");
      co_await stop_existing_tracks(engine, a.name, a.fadeout);
      co_return "Error: file not found: " + a.file;
    }
    resolved = *found;
    debug_log(e.log, "start_track: resolved file pattern '" + masked(a.file) + "' -> '" + masked(resolved) + "'");
  }

  // Sink.
  debug_log(e.log, "start_track: creating sink");
  auto sink_r = create_sink(e.output);
  if (!sink_r.ok()) {
    debug_log(e.log, "start_track: ERROR creating sink: " + sink_r.error());
    co_return "Error creating sink: " + sink_r.error();
  }
  debug_log(e.log, "start_track: sink created successfully");
  std::shared_ptr<audio::Sink> sink = sink_r.value();
  // The sink stays silent until its source is appended.
  sink->pause();

  const float initial_volume = a.fadein > 0.0f ? 0.001f : a.volume;
  debug_log(e.log, "start_track: setting initial_volume=" + debug_float(initial_volume) +
                   " (fadein=" + debug_float(a.fadein) + ")");
  sink->set_volume(1.0f);

  const float speed = a.time_stretch ? std::max(*a.time_stretch, 0.0001f) : 1.0f;
  const bool formant_shift = a.formant && std::fabs(a.pitch) > 0.0001f;
  const bool vocoder = std::fabs(speed - 1.0f) > 0.0001f || formant_shift;
  float pitch_ratio = a.pitch != 0.0f ? std::exp2(a.pitch / 12.0f) : 1.0f;
  if (formant_shift) pitch_ratio = 1.0f;
  if (a.pitch != 0.0f)
    debug_log(e.log, "start_track: pitch_semitones=" + debug_float(a.pitch) + " -> pitch_ratio=" + debug_float(pitch_ratio));
  sink->set_speed(pitch_ratio);

  Track t;
  t.instance_id = id;
  t.sink = sink;
  float volume = a.volume;
  const Instant fade_start = std::chrono::steady_clock::now();
  TimedRamp fade;
  if (a.fadein > 0.0f) {
    debug_log(e.log, "start_track: setting up volume fade: 0.001 -> " + debug_float(a.volume) + " over " +
                     debug_float(a.fadein) + "s");
    fade.start = fade_start;
    fade.from = 0.001f;
    fade.to = a.volume;
    fade.seconds = a.fadein;
    fade.curve = static_cast<std::uint8_t>(RampCurve::Linear);
  }
  t.pan->store(a.pan);
  debug_log(e.log, "start_track: pan=" + debug_float(a.pan));
  float file_gain = file_gain_from_manifest(e, resolved);
  t.gain->store(0.0f);
  std::uint8_t spatial = a.spatial_mode == 1 ? 1 : 0;
  t.air_absorption->store(a.air_absorption.value_or(0.0f));
  t.occlusion->store(a.occlusion.value_or(0.0f));
  t.output_rate->store(48000);

  const bool looping = a.loop && !a.replace_on_end;
  const std::string ext = extension_of(resolved);
  const bool web_video = is_youtube_url(resolved);
  std::optional<std::string> binaural_error;
  bool streaming = false;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  std::vector<float> samples;
  std::optional<VwavMetadata> metadata;
  std::optional<float> loop_start = a.loop_start, loop_end = a.loop_end;
  std::optional<std::string> preset = a.effect_preset;
  std::optional<std::string> meta_bus;
  float init_vol = initial_volume;

  const bool plain = !looping && !repeat_mode && !a.reverse && a.start_at == 0.0f && !a.loop_start && !a.loop_end;
  if (a.stream && plain && !starts_with(resolved, "bank://")) {
    const bool http = starts_with(resolved, "http://") || starts_with(resolved, "https://");
    if (!http || web_video) {
      if (vocoder) co_return "Error: time_stretch/formant not supported in streaming mode";
      t.spatial_mode->store(spatial);
      std::unique_ptr<audio::Source> source;
      if (web_video) {
        StreamLog log;
        if (debug_log_enabled(e.log)) {
          auto sink_fn = DebugLogSink(e.log.debug_enabled, e.log.debug_path);
          log = std::make_shared<const std::function<void(std::string_view)>>(
              [sink_fn](std::string_view m) { sink_fn(m); });
        }
        RequestContext rc;
        rc.ytdlp = a.ytdlp;
        YtdlpOpenJob job{resolved, effective_ytdlp_settings(e.loading.ytdlp.get(), rc),
                         std::make_shared<std::unique_ptr<VoiceProcessor>>(track_voice(t, e)), log};
        Result<YtdlpStream> st = co_await run_blocking(*e.services.blocking_pool, std::move(job));
        if (st.ok()) {
          rate = st->sample_rate;
          t.output_rate->store(rate);
          if (spatial == 1) binaural_error = prepare_binaural(st->source->voice());
          source = std::move(st->source);
        } else {
          debug_log(e.log, "start_track: yt streaming load error '" + masked(resolved) + "': " + st.error());
        }
      }
      if (!source && !http && ext == "ogg") {
        source = take_stream_source(open_decoder_stream_source(resolved, track_voice(t, e)), t, spatial, rate,
                                    binaural_error, [&](const std::string& error) {
                                      debug_log(e.log, "start_track: FFmpeg streaming load error '" +
                                                           masked(resolved) + "': " + error);
                                    });
      }
      if (!source && !http) {
        source = take_stream_source(open_file_stream_source(resolved, track_voice(t, e)), t, spatial, rate,
                                    binaural_error, [&](const std::string& error) {
                                      debug_log(e.log, "start_track: streaming fallback load error '" +
                                                           masked(resolved) + "': " + error);
                                    });
      }
      if (source) {
        sink->append(std::move(source));
        streaming = true;
      }
    }
  }

  if (!streaming) {
    debug_log(e.log, "start_track: loading audio from '" + masked(resolved) + "'");
    Result<DecodedAudio> loaded = co_await load_track_audio(engine, resolved, a.load_timeout.value_or(e.loading.load_timeout),
                                                            a.priority, a.ytdlp);
    if (!loaded.ok()) {
      debug_log(e.log, "start_track: ERROR loading file '" + masked(resolved) + "': " + loaded.error());
      co_await stop_existing_tracks(engine, a.name, a.fadeout);
      co_return "Error loading file '" + resolved + "': " + loaded.error();
    }
    DecodedAudio audio = std::move(loaded.value());
    debug_log(e.log, "start_track: loaded audio - channels=" + std::to_string(audio.channels) +
                     ", sample_rate=" + std::to_string(audio.sample_rate) +
                     ", samples=" + std::to_string(audio.samples.size()));
    rate = audio.sample_rate;
    channels = audio.channels;
    samples = std::move(audio.samples);
    metadata = std::move(audio.metadata);
    if (ext == "opus" && a.fadein <= 0.012f) apply_edge_fades(samples, channels, rate);
    if (metadata) {
      const VwavMetadata& m = *metadata;
      if (m.loop_start && !loop_start) loop_start = static_cast<float>(static_cast<double>(*m.loop_start) / rate);
      if (m.loop_end && !loop_end) loop_end = static_cast<float>(static_cast<double>(*m.loop_end) / rate);
      if (m.preset && !preset) preset = m.preset;
      if (m.bus) meta_bus = m.bus;
      if (m.tags) {
        bool bin = false, stereo = false;
        for (const auto& tag : *m.tags) {
          if (ieq(tag, "binaural")) bin = true;
          if (ieq(tag, "stereo")) stereo = true;
        }
        if (bin)
          spatial = 1;
        else if (stereo)
          spatial = 0;
      }
      // The file's own gain replaces the manifest's.
      if (m.gain_db) file_gain = std::pow(10.0f, *m.gain_db / 20.0f);
      if (m.bpm)
        e.tempo.write([&](float& tempo) {
          if (std::fabs(tempo - 120.0f) < 1.1920929e-7f) tempo = *m.bpm;
        });
    }

    // Buffer preparation.
    if (vocoder) {
      Result<std::vector<float>> v = co_await phase_vocoder_process(
          e.services.blocking_pool, std::move(samples), channels, rate, speed, formant_shift ? a.pitch : 0.0f);
      if (!v.ok()) co_return v.error();
      samples = std::move(v.value());
    }
    if (a.reverse) reverse_frames(samples, channels);
    if (looping) apply_edge_fades(samples, channels, rate);
    const std::uint64_t frames = channels ? samples.size() / channels : 0;
    std::uint64_t start_frame = 0;
    if (a.start_at > 0.0f && frames > 0)
      start_frame = std::min<std::uint64_t>(seconds_to_frames(a.start_at, rate), frames - 1);
    std::uint64_t ls_frame = loop_start && *loop_start > 0.0f ? seconds_to_frames(*loop_start, rate) : 0;
    std::uint64_t le_frame = loop_end && *loop_end > 0.0f ? seconds_to_frames(*loop_end, rate) : 0;
    const bool end_counts = loop_end && ((loop_start && le_frame > ls_frame) || !loop_start);
    if (end_counts) le_frame = std::min(le_frame, frames);
    if (loop_start && frames > 0) ls_frame = std::min(ls_frame, frames - 1);
    std::optional<std::uint64_t> le;
    if (end_counts) le = le_frame;
    if (looping && frames > 0) {
      const std::uint64_t lend = le ? *le : frames;
      const std::uint64_t s2 = snap_to_quietest_frame(samples, channels, ls_frame);
      const std::uint64_t e2 = std::min(
          snap_to_quietest_frame(samples, channels, std::min(lend == 0 ? 0 : lend - 1, frames - 1)) + 1, frames);
      if (e2 > s2 + 1) {
        ls_frame = s2;
        le = e2;
      }
      if (metadata && metadata->loop_xfade_ms && *metadata->loop_xfade_ms > 0.0f)
        crossfade_loop_boundary(samples, channels, rate, ls_frame, *metadata->loop_xfade_ms, le);
    }
    t.output_rate->store(rate);
    t.spatial_mode->store(spatial);
    sink->set_speed(pitch_ratio);
    if (meta_bus) t.route_to(get_or_create_bus(e.dsp.bus_map, *meta_bus));

    // Source.
    auto buffer = std::make_shared<const std::vector<float>>(samples);
    const std::uint64_t start_idx = 2 * start_frame;
    auto voice = track_voice(t, e);
    if (spatial == 1) binaural_error = prepare_binaural(*voice);
    if (looping) {
      auto src = std::make_unique<LoopingTrackSource>(buffer, channels, rate, std::move(voice), 2 * ls_frame,
                                                      le ? std::optional<std::uint64_t>(2 * *le) : std::nullopt,
                                                      start_idx, t.cursor);
      src->end_after_pass(t.finish_loop);
      sink->append(std::move(src));
    } else {
      sink->append(build_track_source(buffer, channels, rate, std::move(voice), start_idx,
                                      le ? std::optional<std::uint64_t>(2 * *le) : std::nullopt, t.cursor));
    }
    t.samples = std::make_shared<const std::vector<float>>(std::move(samples));
    t.cursor->store(start_idx);
  }
  // The file gain goes into the volume (and the start fade) once, so the
  // control task's rounds keep it.
  volume *= file_gain;
  init_vol *= file_gain;
  if (fade.start) {
    fade.from *= file_gain;
    fade.to *= file_gain;
  }
  {
    const float g = init_vol * e.tracks.global_sound_volume.get();
    t.gain->store(g > 0.0f ? g : 0.0f);
  }
  t.volume_fade->set(fade);
  t.volume->set(volume);

  // Times.
  const Instant now = std::chrono::steady_clock::now();
  if (duration) t.deadline->set(now + *duration);
  std::optional<float> repeat_delay = a.repeat_delay;
  if (a.repeat_delay_expr) repeat_delay = pick_random_from_list(a.repeat_delay_expr, a.repeat_delay.value_or(0.0f));
  t.repeat_delay->set(repeat_delay);
  if (repeat_delay) t.started_at->set(now);
  sink->play();

  // The rest of the record.
  t.channels = channels;
  t.sample_rate = rate;
  t.pitch_ratio->set(pitch_ratio);
  t.looping = looping;
  t.file = a.file;
  t.current_file->set(resolved);
  t.current_len->set(t.samples->size());
  t.current_channels->set(channels);
  t.current_rate->set(rate);
  t.time_stretch = a.time_stretch;
  t.semitones->set(a.pitch);
  t.formant->set(a.formant);
  t.name->set(a.name);
  t.name_copy->set(a.name);
  t.repeat_pattern->set(repeat_pattern);
  t.auto_repeat->set(repeat_mode);
  t.repeat_delay_expr->set(a.repeat_delay_expr);
  t.reverse = a.reverse;
  t.start_at = a.start_at;
  t.loop_start = loop_start;
  t.loop_end = loop_end;
  t.volume_expr = a.volume_expr;
  t.fadein_expr = a.fadein_expr;
  t.pan_expr = a.pan_expr;
  t.pitch_expr = a.pitch_expr;
  t.load_timeout = a.load_timeout;
  t.priority = a.priority;
  t.streaming = streaming;
  t.origin = a.origin;
  t.metadata = metadata;

  if (preset && !preset->empty()) {
    Result<void> r = co_await start_apply_effect_options(engine, t, *preset);
    if (!r.ok()) co_return "Error applying effect preset '" + *preset + "': " + r.error();
  }
  if (t.routed_bus()) {
    Result<void> r = co_await start_apply_bus_effects(engine, t);
    if (!r.ok()) co_return "Error applying bus effects: " + r.error();
  }
  {
    Result<void> r = co_await start_apply_master_effects(engine, t);
    if (!r.ok()) co_return "Error applying master effects: " + r.error();
  }

  const bool inserted = e.tracks.track_map.write([&](TrackMap& m) { return m.emplace(a.name, t).second; });
  if (!inserted) co_return "Error: '" + a.name + "' already exists";

  ControlOptions opts;
  opts.load_timeout = a.load_timeout.value_or(e.loading.load_timeout);
  opts.priority = a.priority;
  {
    RequestContext rc;
    rc.ytdlp = a.ytdlp;
    opts.ytdlp = effective_ytdlp_settings(e.loading.ytdlp.get(), rc);
  }
  asio::any_io_executor here = co_await asio::this_coro::executor;
  spawn_track_control_task(engine, t, std::move(opts), here);

  std::string reply = "OK: " + std::string(a.loop ? "loop" : "play") + " '" + a.name + "' started";
  if (duration) reply += " for " + fixed1(*a.duration) + "s";
  if (repeat_mode) reply += " (auto-repeat: pattern=" + repeat_pattern.value_or("") + ", enabled=true)";
  if (binaural_error) reply = "AError: " + *binaural_error + " (falling back to stereo); " + reply;
  debug_log(e.log, "start_track: " + masked(reply));
  co_return reply;
}

}  // namespace velmora

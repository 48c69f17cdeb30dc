/*
 * Turns a `midi` command into a playing track. The command becomes a request with defaults filled
 * in, the SoundFont text is resolved to a path, and both go into a render job for the blocking
 * pool. An optional export runs on the write pool after the render and before the samples are
 * moved into the track. A failed export does not stop playback; it only changes the reply.
 */
#include "engine/midi/midi_command.hpp"

#include <sys/stat.h>

#include <cmath>
#include <exception>

#include "engine/midi/midi_export.hpp"
#include "engine/protocol/load_options.hpp"
#include "engine/tracks/play_request.hpp"

namespace velmora {

MidiRequest midi_request_from_command(const Command& c) {
  MidiRequest r;
  // A render loads nothing through the loader: no load choices, origin or
  // yt-dlp overrides.
  r.play = play_options_from_command(c, LoadOptions{}, std::nullopt, YtdlpOverrides{});
  r.soundfont = c.soundfont.value_or("");
  r.velocity_scale = c.velocity_scale.value_or(1.0f);
  r.tail = c.midi_tail.value_or(1.0f);
  // The room value switches the reverb on; damp and mix given without it have no effect.
  if (c.midi_reverb_room)
    r.reverb =
        GeneratedReverb{*c.midi_reverb_room, c.midi_reverb_damp.value_or(0.2f), c.midi_reverb_mix.value_or(0.25f)};
  r.loop = c.loop.value_or(false);
  // Keeps the low four bits, so 17 becomes channel 1.
  if (c.midi_channel) r.channel = static_cast<std::uint8_t>(*c.midi_channel & 0x0F);
  r.volume_cc = c.cc_volume;
  r.tempo = c.midi_tempo;
  r.limiter = c.midi_limiter.value_or(true);
  r.export_path = c.midi_render_export;
  return r;
}

// Fills in what depends on the request alone; cmd_midi adds the memory budget before the job runs.
MidiRenderJob midi_render_job(const MidiRequest& r, const std::string& soundfont_path) {
  MidiRenderJob j;
  j.midi_path = r.play.file;
  j.soundfont_path = soundfont_path;
  j.tempo_bpm = r.tempo;
  j.sample_rate = 48000;
  j.transpose = r.play.pitch;
  j.velocity_scale = r.velocity_scale;
  j.tail_seconds = r.tail;
  j.channel_filter = r.channel;
  j.volume_cc = r.volume_cc;
  return j;
}

Result<std::string> resolve_midi_soundfont(const std::string& soundfont, SoundfontRegistryCell& registry) {
  struct stat st {};
  // stat stops at the first NUL, so a text containing one would be tested as a shorter path than
  // the one given.
  if (soundfont.find('\0') == std::string::npos && ::stat(soundfont.c_str(), &st) == 0) return soundfont;
  if (auto hit = find_soundfont_by_name(registry, soundfont)) return *hit;
  return register_soundfont(registry, soundfont);
}

namespace {

// A rendered clip and, when an export was asked for and failed, why.
struct ExportedRender {
  Result<RenderedMidi> clip;
  std::optional<std::string> export_error;
};

// Turns an exception from the renderer into an error text, so that cmd_midi has a single failure
// path to handle.
Result<RenderedMidi> run_render_job(const MidiRenderJob& job) {
  try {
    return render_midi_file(job);
  } catch (const std::exception& e) {
    return err(std::string("Error rendering MIDI: ") + e.what());
  } catch (...) {
    return err("Error rendering MIDI: the render job ended abnormally");
  }
}

}  // namespace

// Both parameters are taken by value because the coroutine's frame must own them across its
// suspensions; p refers into that frame.
asio::awaitable<std::string> cmd_midi(MidiCommandContext ctx, MidiRequest req) {
  const PlayOptions& p = req.play;
  if (p.file.empty()) co_return "Error: MIDI file is required";
  if (req.soundfont.empty()) co_return "Error: soundfont (.sf2) is required for MIDI playback";
  auto sf = resolve_midi_soundfont(req.soundfont, ctx.midi.soundfont_registry);
  if (!sf.ok()) co_return sf.error();
  const std::string soundfont_path = sf.value();
  // The clip's track takes its place under the track limit before anything
  // is rendered.
  Result<SharedTrackPlace> place = ctx.tracks->tracks.track_places.take_shared();
  if (!place) co_return place.error();
  MidiRenderJob job = midi_render_job(req, soundfont_path);
  job.memory = ctx.tracks->loading.memory_budget;
  auto work = [job = std::move(job)]() { return ExportedRender{run_render_job(job), std::nullopt}; };
  ExportedRender rendered = co_await run_blocking(*ctx.tracks->services.blocking_pool, std::move(work));
  if (!rendered.clip.ok()) co_return rendered.clip.error();
  // The export is written on the write pool, where a stalled target holds up
  // no load.
  if (req.export_path) {
    // The pointer stays valid because `rendered` lives in this coroutine's frame, which is
    // suspended until the write ends. The clip must not be moved out before that.
    const RenderedMidi* made = &rendered.clip.value();
    auto write = [made, path = *req.export_path]() { return write_midi_export_file(path, *made); };
    std::optional<std::string> failed = co_await run_blocking(*ctx.tracks->services.writes(), std::move(write));
    rendered.export_error = std::move(failed);
  }
  RenderedMidi clip = std::move(rendered.clip).value();
  if (clip.tempo_bpm) {
    // Raises the tempo to at least 1, so 0.5 becomes 1; fmax also turns a NaN into 1.
    const float tempo = std::fmax(*clip.tempo_bpm, 1.0f);
    ctx.tracks->tempo.set(tempo);
  }

  GeneratedTrackArgs a;
  a.name = p.name;
  a.source = p.file;
  a.aux = soundfont_path;
  a.samples = std::move(clip.samples);
  a.charge = std::move(clip.charge);
  a.place = std::move(place.value());
  a.effect_preset = p.effect_preset;
  a.duration = p.play_duration;
  a.reverb = req.reverb;
  a.sample_rate = clip.sample_rate;
  a.volume = p.volume;
  a.fadein = p.fadein;
  a.pan = p.pan;
  a.semitones = p.pitch;
  a.channels = clip.channels;
  a.speech = false;
  a.looping = req.loop;
  a.soft_clip = req.limiter;
  // Copied because `a` is moved away before the warning text needs the name.
  const std::string name = a.name;
  std::string reply = co_await start_generated_track(ctx.tracks, std::move(a));
  // Only a track that really started gets the warning; any other reply is returned unchanged.
  if (rendered.export_error && reply.starts_with("OK: started "))
    co_return midi_export_warning(name, *req.export_path, *rendered.export_error);
  co_return reply;
}

}  // namespace velmora

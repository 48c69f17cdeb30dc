#pragma once
// The `midi` command: renders a MIDI file through a SoundFont on the
// blocking pool, optionally exports the clip as a float WAV file (on the
// write pool), sets the transport tempo and plays the clip as a named track.
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/midi/midi_render.hpp"
#include "engine/midi/midi_state.hpp"
#include "engine/midi/soundfont_registry.hpp"
#include "engine/protocol/command.hpp"
#include "engine/tracks/generated_track.hpp"
#include "engine/tracks/play_options.hpp"

namespace velmora {

// The request's values after the defaults of the action row.
struct MidiRequest {
  // The track's options, whole: its name and MIDI file, levels (the pitch is
  // `pitch`, else `semitones`, and transposes the render), play duration and
  // effect preset.
  PlayOptions play;
  std::string soundfont;
  float velocity_scale = 1.0f;
  float tail = 1.0f;
  std::optional<GeneratedReverb> reverb;  // only with `midi_reverb_room`
  bool loop = false;
  std::optional<std::uint8_t> channel;  // 0..15
  std::optional<std::uint8_t> volume_cc;
  std::optional<float> tempo;
  bool limiter = true;
  std::optional<std::string> export_path;
};

MidiRequest midi_request_from_command(const Command& c);

// The job the renderer gets for a request and a chosen SoundFont path.
MidiRenderJob midi_render_job(const MidiRequest& r, const std::string& soundfont_path);

// A text naming an existing file-system object is used as written; else the
// first registered SoundFont of that file name (letter case ignored); else
// the text is registered and its canonical path used.
Result<std::string> resolve_midi_soundfont(const std::string& soundfont, SoundfontRegistryCell& registry);

// What the command works with: the registry, and the track context (kept
// alive for the whole command) for the blocking pool, the transport tempo
// and the track start.
struct MidiCommandContext {
  MidiState& midi;
  TrackContextHandle tracks;
};

asio::awaitable<std::string> cmd_midi(MidiCommandContext ctx, MidiRequest request);

}  // namespace velmora

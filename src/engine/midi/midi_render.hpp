#pragma once
// Offline rendering of a MIDI file through one SoundFont into a stereo clip
// of 32-bit floats. The renderer reads and changes no engine state and
// blocks its thread for the whole render (it runs on the blocking pool).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/midi/midi_file.hpp"

typedef struct _fluid_synth_t fluid_synth_t;

namespace velmora {

struct MidiRenderJob {
  std::string midi_path;
  std::string soundfont_path;
  std::optional<float> tempo_bpm;  // overrides the file's tempo events
  std::uint32_t sample_rate = 48000;
  float transpose = 0.0f;  // semitones, rounded when used
  float velocity_scale = 1.0f;
  float tail_seconds = 1.0f;
  std::optional<std::uint8_t> channel_filter;  // 0..15
  std::optional<std::uint8_t> volume_cc;       // controller that sets the output gain
  // What the clip (and, while the render runs, the SoundFont the synthesizer
  // holds in memory) is charged to before anything is made; none: nothing.
  std::optional<MemoryBudget> memory;
};

struct RenderedMidi {
  std::vector<float> samples;  // interleaved stereo, left first
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::optional<float> tempo_bpm;  // in force when the render ended
  MemoryCharge charge;             // what the samples are charged to the budget
};

// A clip is never longer than this; the limit is checked before synthesis.
inline constexpr double kMaxMidiClipSeconds = 3600.0;
// Larger files (and anything that is not a regular file) are refused.
inline constexpr std::uint64_t kMaxMidiFileBytes = 64ull << 20;

Result<RenderedMidi> render_midi_file(const MidiRenderJob& job);

// The parts of the render, for tests and the benchmark.

// Reads the file whole: a regular file of at most kMaxMidiFileBytes.
// Error: "Error reading MIDI file '{}': {}".
Result<std::vector<std::uint8_t>> read_midi_file(const std::string& path);
// Ticks per beat from the header's division, or its error text.
Result<std::uint32_t> midi_ticks_per_beat(const MidiDivision& division);
// `transpose` rounded half away from zero, saturated; NaN gives 0.
std::int32_t midi_transpose_semitones(float transpose);
// max(1, min(127, round(velocity x max(scale, 0)))), NaN scale counting as 0.
std::uint8_t midi_scaled_velocity(std::uint8_t velocity, float scale);
// ceil(seconds x rate), saturated; 0 for durations not above 0 or NaN.
std::uint64_t midi_gap_frames(double seconds, std::uint32_t rate);

// The clip's length in frames computed from the (time-ordered) events, the
// tempo rules and the tail, exactly as the render will produce it, and the
// tempo in force at the end.
struct MidiTimeline {
  std::uint64_t frames = 0;
  std::optional<float> tempo_bpm;
};
MidiTimeline midi_timeline(std::span<const TimedMidiEvent> events, std::uint32_t ticks_per_beat,
                           const MidiRenderJob& job);

// Appends ceil(seconds x rate) frames from the synthesizer, times `gain`,
// in blocks of at most 1024 frames.
Result<void> render_synth_seconds(fluid_synth_t* synth, std::uint32_t sample_rate, std::vector<float>& out,
                                  double seconds, float gain);

}  // namespace velmora

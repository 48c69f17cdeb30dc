#pragma once
// A named playing sound, held by the engine's track map.
//
// A Track is a handle: copying it gives a second handle on the same live
// track (every cell, flag, buffer and sink is shared; plain fields are
// copied). A default-constructed Track holds fresh cells at their neutral
// values; the starter fills them before registering the track.
//
// Cells the audio thread reads are lock-free (Atomic, SeqCell, SnapshotCell,
// see cells.hpp); the rest are values under their own reader-writer lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cell.hpp"
#include "base/cells.hpp"
#include "engine/audio/playback.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/modulation.hpp"
#include "engine/dsp/occlusion.hpp"
#include "engine/dsp/sidechain.hpp"
#include "engine/dsp/tie.hpp"
#include "engine/loading/vwav/metadata.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/timed_ramp.hpp"
#include "engine/tracks/track_places.hpp"
#include "engine/tracks/voice_cells.hpp"

namespace velmora {

using SampleBuffer = std::shared_ptr<const std::vector<float>>;
class SoundEnd;
class ShotInbox;

// A track's place in a music sequence: its phase, the outro still to come
// and the sequence's alive flag, shared by every phase and waiting task (a
// stop of the intro clears it, the outro's start takes it).
struct MusicEndAction {
  std::uint8_t mode = 0;  // 0 intro, 1 main, 2 outro
  std::optional<std::string> track;
  std::shared_ptr<std::atomic<bool>> alive;
};

struct Track {
  // The cells the track's idle voice reads every block, laid out together
  // (voice_cells.hpp); the members below that name them point into it.
  std::shared_ptr<VoiceCells> voice_cells = make_voice_cells();
  // The options the track was started with (its file text, expressions,
  // start point, load choices, origin...), whole.
  PlayOptions play;
  SampleBuffer samples = std::make_shared<const std::vector<float>>();
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  // Read position of the playing source in output samples (two per frame).
  Atomic<std::uint64_t> cursor = make_atomic<std::uint64_t>(0);
  // The volume set by the start and every later change (the volume
  // command, its ramps, fades, ties); the file's own gain is kept apart.
  SharedCell<float> volume = make_cell<float>(1.0f);
  // The gain of the sound file playing (its gain manifest entry or its VWAV
  // `gain_db`, else 1): a factor of its own under the volume, LFO and
  // automation, replaced only when a repeat reloads another file.
  SharedCell<float> file_gain = make_cell<float>(1.0f);
  Atomic<float> pan = cell_in(voice_cells, &VoiceCells::pan);
  SharedCell<float> pitch_ratio = make_cell<float>(1.0f);
  bool looping = false;
  SharedCell<std::string> current_file = make_cell<std::string>();
  SharedCell<std::size_t> current_len = make_cell<std::size_t>(0);
  SharedCell<std::uint16_t> current_channels = make_cell<std::uint16_t>(2);
  SharedCell<std::uint32_t> current_rate = make_cell<std::uint32_t>(48000);
  std::shared_ptr<audio::Sink> sink;
  SharedCell<TimedRamp> volume_fade = make_cell<TimedRamp>();
  SharedCell<TimedRamp> pan_ramp = make_cell<TimedRamp>();
  SharedCell<TimedRamp> pitch_ramp = make_cell<TimedRamp>();
  SeqCell<std::optional<LfoState>> volume_lfo = make_seq<std::optional<LfoState>>();
  SeqCell<std::optional<LfoState>> pan_lfo = cell_in(voice_cells, &VoiceCells::pan_lfo);
  SeqCell<std::optional<LfoState>> pitch_lfo = make_seq<std::optional<LfoState>>();
  SharedCell<std::optional<AutomationEnvelope>> volume_automation = make_cell<std::optional<AutomationEnvelope>>();
  SharedCell<std::optional<AutomationEnvelope>> pan_automation = make_cell<std::optional<AutomationEnvelope>>();
  SharedCell<std::optional<AutomationEnvelope>> pitch_automation = make_cell<std::optional<AutomationEnvelope>>();
  SharedCell<float> semitones = make_cell<float>(0.0f);
  SharedCell<bool> formant = make_cell<bool>(false);
  Atomic<bool> pitch_override = make_atomic<bool>(false);
  // Linear gain the voice applies to every frame.
  Atomic<float> effective_gain = cell_in(voice_cells, &VoiceCells::gain);
  SeqCell<TremoloState> tremolo = cell_in(voice_cells, &VoiceCells::tremolo);
  EffectChainCell track_effects = cell_in(voice_cells, &VoiceCells::track_effects);
  SharedCell<std::string> name_copy = make_cell<std::string>();
  SharedCell<std::string> name = make_cell<std::string>();
  SharedCell<std::optional<Instant>> deadline = make_cell<std::optional<Instant>>();
  SharedCell<std::optional<Instant>> paused_at = make_cell<std::optional<Instant>>();
  SharedCell<std::optional<std::string>> repeat_pattern = make_cell<std::optional<std::string>>();
  SharedCell<bool> auto_repeat = make_cell<bool>(false);
  SharedCell<std::optional<float>> repeat_delay = make_cell<std::optional<float>>();
  SharedCell<std::optional<std::string>> repeat_delay_expr = make_cell<std::optional<std::string>>();
  SharedCell<std::optional<Instant>> started_at = make_cell<std::optional<Instant>>();
  SharedCell<bool> soft_stop = make_cell<bool>(false);
  // Raised by a normal stop: the track is silenced or fading out and holds
  // its name no longer against a new start (which steps it aside).
  Atomic<bool> stopping = make_atomic<bool>(false);
  SharedCell<std::optional<TieLink>> tie = make_cell<std::optional<TieLink>>();
  std::uint64_t instance_id = 0;
  // The loop points in use: the asked ones, else the file's own.
  std::optional<float> loop_start;
  std::optional<float> loop_end;
  // A rapid group's next shot, kept by its scheduler.
  SharedCell<std::optional<Instant>> next_fire = make_cell<std::optional<Instant>>();
  // The sidechain level this track feeds; none when it holds no value.
  SnapshotCell<SidechainLevel> sidechain_send = cell_in(voice_cells, &VoiceCells::sidechain_send);
  // Ducking of this track; none (or a record without a last update) is off.
  SnapshotCell<DuckState> duck = cell_in(voice_cells, &VoiceCells::duck);
  SnapshotCell<std::shared_ptr<Bus>> bus = cell_in(voice_cells, &VoiceCells::bus);
  EffectChainCell bus_effects = cell_in(voice_cells, &VoiceCells::bus_effects);
  EffectChainCell master_effects = cell_in(voice_cells, &VoiceCells::master_effects);
  SeqCell<Vec3> position = cell_in(voice_cells, &VoiceCells::position);
  Atomic<std::uint8_t> spatial_mode = cell_in(voice_cells, &VoiceCells::spatial_mode);  // 0 plain, 1 binaural
  Atomic<float> air_absorption = cell_in(voice_cells, &VoiceCells::air_absorption);
  Atomic<float> occlusion = cell_in(voice_cells, &VoiceCells::occlusion);
  // max(|left|, |right|) of the last processed frame.
  Atomic<float> peak = cell_in(voice_cells, &VoiceCells::peak);
  Atomic<std::uint32_t> output_rate = cell_in(voice_cells, &VoiceCells::output_rate);
  SharedCell<std::vector<std::shared_ptr<audio::Sink>>> extra_sinks =
      make_cell<std::vector<std::shared_ptr<audio::Sink>>>();
  // A rapid group's run flag; the group (fixed at start) stays while it is set.
  Atomic<bool> rapid_active = make_atomic<bool>(true);
  // Set to let a looping source finish its current pass and end.
  Atomic<bool> finish_loop = make_atomic<bool>(false);
  bool rapid_group = false;
  // A speech utterance: its gain follows the global speech volume, not the
  // global sound volume.
  bool speech = false;
  bool streaming = false;
  SharedCell<std::optional<MusicEndAction>> end_action = make_cell<std::optional<MusicEndAction>>();
  std::optional<VwavMetadata> metadata;
  // Where the sound ends on the output, for a track whose end another one
  // starts at (a music part); null for the rest.
  std::shared_ptr<SoundEnd> sound_end;
  // The inbox of the mix that plays a rapid group's shots or a repeating
  // track's plays through one voice (shot_mix.hpp); null for the rest.
  SharedCell<std::shared_ptr<ShotInbox>> shots = make_cell<std::shared_ptr<ShotInbox>>();
  // The track's place under the limit on tracks at once, shared by its
  // handles (and by a part that took over its name); given back with the
  // last of them.
  SharedTrackPlace held_place;

  // The bus the track is routed to, or null.
  std::shared_ptr<Bus> routed_bus() const;
  // Routes the track to `b` (null: to no bus).
  void route_to(std::shared_ptr<Bus> b) const;
};

// Track name -> Track; names compare exactly and case-sensitively. The order
// of iteration carries no meaning.
using TrackMap = std::unordered_map<std::string, Track>;

}  // namespace velmora

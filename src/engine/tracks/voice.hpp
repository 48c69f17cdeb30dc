#pragma once
// The per-track voice processor: shapes every stereo frame a track's source
// produces, on the audio thread.
//
// Steps, per frame: sidechain send, tremolo, the track's effect chain, its
// bus's chain, ducking, placement against the listener (azimuth pan, distance
// gain, occlusion zones, binaural or equal-power pan), air and occlusion
// low-pass, gain, bus gain, the master chain and the peak meter. A frame that
// nothing would change passes untouched (only the peak follows it).
//
// The processor holds no settings: it reads the track's and the engine's
// cells. voice_process_block reads them once per block and runs the
// per-frame arithmetic over the block with time advancing frame by frame;
// voice_process_frame reads them for one frame. A block gives exactly the
// frames that frame-by-frame processing gives when the cells do not change
// inside the block, but for a pan LFO and a tremolo: a block takes their
// values from a phase accumulator and, when they are slow, from lines
// between knots, within 1e-4 (-80 dBFS) of the per-frame values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cell.hpp"
#include "base/cells.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/modulation.hpp"
#include "engine/dsp/occlusion.hpp"
#include "engine/dsp/sidechain.hpp"
#include "engine/tracks/binaural.hpp"
#include "engine/tracks/hrtf_voice.hpp"
#include "engine/tracks/voice_cells.hpp"

namespace velmora {

struct TrackContext;
struct Track;

// The shared cells a voice reads, 18 of its track's and 4 of the engine's.
struct VoiceHandles {
  Atomic<float> gain;
  Atomic<float> pan;
  SeqCell<std::optional<LfoState>> pan_lfo;
  SeqCell<TremoloState> tremolo;
  EffectChainCell track_effects;
  SnapshotCell<SidechainLevel> sidechain_send;
  SnapshotCell<DuckState> duck;
  SnapshotCell<std::shared_ptr<Bus>> bus;
  EffectChainCell bus_effects;
  EffectChainCell master_effects;
  SeqCell<Vec3> position;
  Atomic<std::uint8_t> spatial_mode;
  Atomic<float> air_absorption;
  Atomic<float> occlusion;
  SeqCell<Vec3> listener_position;
  SeqCell<Vec3> listener_forward;
  SeqCell<Vec3> listener_up;
  Atomic<std::uint32_t> output_rate;
  Atomic<float> peak;
  SharedCell<bool> error_log_enabled;
  SharedCell<std::optional<LogTarget>> error_log_path;
  OcclusionZonesCell occlusion_zones;
  // The renderer used instead of the HRIR sphere (the engine's hook); null: none.
  BinauralFactory binaural = nullptr;
  // The block the track's cells above lie in (voice_cells.hpp), or null.
  // While every one of them points into it, the idle voice's bypass test
  // reads them there, one pointer away.
  std::shared_ptr<VoiceCells> cells;
};

// The handles of a playing track.
VoiceHandles voice_handles(const Track& track, const TrackContext& engine);

// Handles for a render that must not disturb what is audible (the tap and
// bus tap actions): fresh instances of every effect, private copies of the
// duck and sidechain state and of the peak; the rest shared. Call off the
// audio thread.
VoiceHandles private_voice_handles(const Track& track, const TrackContext& engine);
// The same with the bus and master chains given (fresh builds from their
// templates); an absent one is copied from the live instances as above.
VoiceHandles private_voice_handles(const Track& track, const TrackContext& engine, std::optional<EffectChain> bus_chain,
                                   std::optional<EffectChain> master_chain);

// Handles over fresh neutral cells (gain 1, plain stereo, listener at the
// origin), for renders of no track and for tests.
VoiceHandles standalone_voice_handles();

class VoiceProcessor {
 public:
  explicit VoiceProcessor(VoiceHandles handles);
  VoiceProcessor(const VoiceProcessor&) = delete;
  VoiceProcessor& operator=(const VoiceProcessor&) = delete;

  const VoiceHandles& handles() const { return h_; }

  // The error of a failed binaural preparation, once, for reporting off the
  // audio thread.
  std::optional<std::string> take_error();

  // Own state, readable for tests.
  float lowpass_left() const { return lp_l_; }
  float lowpass_right() const { return lp_r_; }
  bool hrtf_failed() const { return hrtf_failed_ || hrtf_slot_->failed(); }

  // The voice's binaural renderer, or null while it is not ready (the voice
  // plays the fallback frame). With a factory installed, the factory builds
  // it on the first call; otherwise the first call hands the preparation
  // from the HRIR sphere to the background preparer, which reports a
  // failure itself. Never blocks.
  BinauralVoice* binaural();

  // The voice's HRTF slot (its renderer state and failed flag).
  HrtfVoiceSlot& hrtf_slot() const { return *hrtf_slot_; }

  // The duck's decay factors over one frame period, kept while its attack,
  // release and the rate stay the same.
  struct DuckFactors {
    float attack = -1.0f, release = -1.0f;
    std::uint32_t rate = 0;
    float k_attack = 1.0f, k_release = 1.0f;
  };

 private:
  friend void voice_process_frame(VoiceProcessor&, float&, float&, Instant);
  friend void voice_process_block(VoiceProcessor&, float*, std::size_t, Instant);
  friend bool voice_passes_block(VoiceProcessor&, float, float);
  void process_chunk(float* lr, std::size_t frames, Instant start, std::size_t first_index);

  // What the bypass test last found in the cells read through a sequence
  // (pan LFO, tremolo, the source's and the listener's positions) and their
  // versions then: while no version moves, the finding stands.
  struct SeqFinding {
    std::uint64_t pan_lfo = ~0ull, tremolo = ~0ull, position = ~0ull, listener = ~0ull;
    bool quiet = false;
  };
  // The handles' block when every track cell of theirs lies in it, else
  // null; kept beside the finding, in the processor's first cache line.
  VoiceCells* cells_ = nullptr;
  SeqFinding seq_finding_;
  VoiceHandles h_;
  float lp_l_ = 0.0f;
  float lp_r_ = 0.0f;
  std::unique_ptr<BinauralVoice> hrtf_;
  std::shared_ptr<HrtfVoiceSlot> hrtf_slot_;
  bool hrtf_tried_ = false;
  bool hrtf_failed_ = false;
  std::optional<std::string> error_;
  std::atomic<bool> error_pending_{false};
  std::uint64_t duck_round_seen_ = 0;
  DuckFactors duck_factors_;
};

std::unique_ptr<VoiceProcessor> voice_processor_new(VoiceHandles handles);

// A voice over a playing track's cells.
std::unique_ptr<VoiceProcessor> track_voice(const Track& track, const TrackContext& engine);

// Prints "AError: {}" to standard error and appends it to the error log of
// the voice's handles. Does I/O: never on the audio thread (the voice keeps
// its error for take_error()).
void report_voice_error(const VoiceHandles& handles, const std::string& text);

// Prepares the voice's binaural renderer now, on the calling thread, for its
// output rate (reads the sphere file on a cache miss; not for the audio
// thread): for a track that starts binaural, so playback starts with the
// renderer ready. The caller reports a failure (report_voice_error); the
// voice then plays the fallback frame for good.
Result<void> voice_prepare_binaural(VoiceProcessor& voice);

// The instant of frame k of a block that starts at `start`, at `rate` frames
// per second (a rate of 0 counts as 1).
Instant frame_instant(Instant start, std::size_t k, std::uint32_t rate);

// One frame in place, every cell read now; `now` is the frame's instant.
void voice_process_frame(VoiceProcessor& voice, float& left, float& right, Instant now);
void voice_process_frame(VoiceProcessor& voice, float& left, float& right);

// `frames` interleaved stereo frames in place; frame k's instant is
// frame_instant(start, k, output rate).
void voice_process_block(VoiceProcessor& voice, float* lr, std::size_t frames, Instant start);

// The bypass test for a block whose frames the caller leaves where they are:
// true when nothing would change them now, and then the peak follows the
// block's last frame (a non-finite sample counting as 0), as processing the
// block would have left it; false (nothing read is changed) when the block
// must go through voice_process_block.
bool voice_passes_block(VoiceProcessor& voice, float last_left, float last_right);

// The placement of a source against the listener.
struct ListenerFrame {
  float x = 0, y = 0, z = 0;  // right, up, forward
  float distance = 0;
  float azimuth_pan = 0;
};
ListenerFrame listener_frame(const Vec3& listener, const Vec3& forward, const Vec3& up, const Vec3& source);

// The air/occlusion low-pass cut-off in Hz.
float lowpass_cutoff(float occlusion, float distance, float air);
// The distance gain: (1 - 0.7 occ) / (1 + 0.6 max(distance - 1, 0)).
float distance_gain(float occlusion, float distance);

}  // namespace velmora

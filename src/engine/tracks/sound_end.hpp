#pragma once
// The end of a track's sound, on the audio thread.
//
// An effect with memory (a delay, a reverb...) goes on sounding after the
// clip it is fed has ended: a one-shot through one keeps running its chains
// on silence until they have rung out (TailGate's rule), so the track ends,
// for everything that waits on it, when its tail has died away.
//
// Where the sound itself ends on the output (the frame after its last
// source frame, before any tail) is published in a SoundEnd, predicted block
// by block while the clip runs and fixed when it ends (or when a stop
// silences it). A music part that follows another is built ahead of its
// seam and plays silence until that frame, so the seam is sample-exact.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/audio/playback.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

class TrackSource;

// The output frame where a sound ends. Any thread may read it; the audio
// thread (or a stop) writes it.
class SoundEnd {
 public:
  // `clock` and `rate`: the output the sound plays on, for ends set by a stop.
  SoundEnd(std::shared_ptr<const audio::RenderClock> clock, std::uint32_t rate)
      : clock_(std::move(clock)), rate_(rate) {}
  // The end as foreseen from the clip's frames still to play.
  void predict(std::uint64_t frame);
  // The end as it happened (or as a stop makes it); later calls change
  // nothing.
  void finish(std::uint64_t frame);
  // A stop's end: `seconds` after the output's current block (at once for 0).
  void finish_after(double seconds);
  std::optional<std::uint64_t> frame() const;
  bool finished() const;

 private:
  // The frame, with the top bit set once it is final; all ones: none yet.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  static constexpr std::uint64_t kFinal = std::uint64_t{1} << 63;
  void store(std::uint64_t frame, bool final);
  std::shared_ptr<const audio::RenderClock> clock_;
  std::uint32_t rate_;
  std::atomic<std::uint64_t> state_{kNone};
};

// Of an output block that starts at frame `block` and holds `frames`
// frames, how many come before the sound that starts where `end` says: all
// of them while no end is known or it lies past the block, none once a
// final end is at or before the block's first frame. A foreseen end already
// behind the block is stale (the sound before was paused): all of them.
std::uint64_t frames_before_start(const SoundEnd& end, std::uint64_t block, std::uint64_t frames);

// When a tail has rung out: its output has stayed below -90 dBFS for 100 ms
// plus the longest memory of the chains it runs (an echo or a reverb's
// first answer still to come after a silent stretch), or it has run for
// 30 s. Over the last second before the cap the tail is faded out linearly,
// from 1 to 0, so the cap never cuts a ringing tail dead.
struct TailRule {
  std::uint64_t quiet_frames = 4800;
  std::uint64_t max_frames = 1440000;
  std::uint64_t fade_frames = 48000;
  static constexpr float kQuietLevel = 3.1622777e-5f;  // -90 dBFS
  static TailRule at_rate(std::uint32_t rate);
  // The gain of tail frame `k` (0 the first): 1, then down the line to 0
  // over the last fade_frames before max_frames.
  float gain_at(std::uint64_t k) const;
};

class TailGate {
 public:
  explicit TailGate(TailRule rule) : rule_(rule) {}
  // Of `frames` interleaved stereo tail frames, how many still belong to the
  // tail: all of them, or up to and including the frame where it ends. The
  // frames inside the closing fade are scaled in place.
  std::size_t take(float* lr, std::size_t frames);
  // The longest memory of the chains the tail runs through, in frames: the
  // quiet stretch that ends it grows by as much. It may change while the
  // tail rings (a chain edited meanwhile).
  void set_memory(std::uint64_t frames) { memory_ = frames; }
  // A new tail from its first frame (a sound sounded again in between).
  void restart();
  bool done() const { return done_; }
  std::uint64_t rung() const { return rung_; }
  std::uint64_t quiet_needed() const;

 private:
  TailRule rule_;
  std::uint64_t memory_ = 0;
  std::uint64_t rung_ = 0;
  std::uint64_t quiet_ = 0;
  bool done_ = false;
};

// What a track's source is wrapped with: its tail, where it publishes its
// sound's end and the end of the sound it starts at.
struct SoundEndPlan {
  bool ring_out = false;  // one-shots: run the chains on silence after the end
  std::shared_ptr<SoundEnd> publish;
  std::shared_ptr<const SoundEnd> start_at;
  std::shared_ptr<const audio::RenderClock> clock;
  std::uint32_t output_rate = 48000;
  float speed = 1.0f;  // the sink's speed the track starts with
};

// A track's source with its end as planned. `voice` is the one the inner
// source runs (it stays valid as long as the inner source lives); `clip`,
// when given, is the inner source itself and lets the end be foreseen.
class TrackEndSource final : public audio::Source {
 public:
  TrackEndSource(std::unique_ptr<audio::Source> inner, VoiceProcessor* voice, const TrackSource* clip,
                 SoundEndPlan plan);

  unsigned channels() const override { return inner_->channels(); }
  unsigned sample_rate() const override { return inner_->sample_rate(); }
  std::size_t render(float* out, std::size_t frames) override;
  bool finished() const override {
    if (ended_) return true;
    if (waiting_ || ringing_) return false;
    return inner_->finished();
  }

 private:
  std::uint64_t block_frame() const;
  // Output frames of `source_frames` frames of this source.
  std::uint64_t to_output(std::uint64_t source_frames) const;
  std::size_t ring(float* out, std::size_t frames);

  std::unique_ptr<audio::Source> inner_;
  VoiceProcessor* voice_;
  const TrackSource* clip_;
  SoundEndPlan plan_;
  TailGate gate_;
  bool waiting_ = false;  // for the sound before it to end
  bool ringing_ = false;
  bool ended_ = false;
};

// Whether any of the voice's chains (own, bus, master) holds an effect with
// memory. Audio thread safe.
bool voice_has_memory(const VoiceProcessor& voice);
// The longest memory of the voice's chains, in frames (0: none). Audio
// thread safe.
std::uint64_t voice_memory_frames(const VoiceProcessor& voice);

// The source wrapped as planned; unchanged when nothing is planned.
std::unique_ptr<audio::Source> with_sound_end(std::unique_ptr<audio::Source> inner, VoiceProcessor* voice,
                                              const TrackSource* clip, SoundEndPlan plan);

}  // namespace velmora

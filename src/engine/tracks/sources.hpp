#pragma once
// The playback sources of a track's sink: a region of a decoded clip played
// once (TrackSource) or in a loop (LoopingTrackSource), which goes from the
// loop end straight back to the loop start, so it repeats exactly every
// (loop end - loop start) frames and plays what the clip holds there. Both
// give stereo frames at the clip's rate and pass every frame through the
// track's voice processor, then the start's de-click fade-in. What they
// render is always finite: the clip's samples are checked as they are
// copied, and a voice that shapes them checks what it made. A block the voice
// would leave unchanged is handed out where it lies in the clip, once the
// clip's stretches under it are known to hold only finite samples (each
// stretch is checked the first time it plays; one that is not plays through
// the copy).
//
// Positions count output samples, two per frame, for mono and stereo clips
// alike: position p belongs to frame p / 2. A stereo clip's total length is
// its sample count, a mono clip's twice its sample count; a clip of more than
// two channels plays its first two channels and counts two positions per
// whole frame. The track's cursor cell receives the position after every
// block.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cells.hpp"
#include "engine/audio/playback.hpp"
#include "engine/tracks/playback_tap.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

// The de-click fade-in at a sound's start: max(8, ceil(rate x 0.001))
// frames (1 ms), long enough to take the click off a start that is not at
// zero, short enough to keep a transient's attack.
std::uint64_t declick_fade_frames(std::uint32_t rate);

// Which stretches of a clip hold only finite samples, found out the first
// time any source of that clip hands one out in place; every source of one
// clip shares the marks (made off the audio thread, when the first source of
// the clip is built). check() only reads the clip and sets marks.
class FiniteStretches {
 public:
  static constexpr std::size_t kSamples = 512;  // one stretch
  // The marks of `clip`, shared with its other sources; none for a null clip.
  static std::shared_ptr<FiniteStretches> of(const SampleBuffer& clip);
  explicit FiniteStretches(std::size_t clip_samples);
  // True when samples [first, first + n) of `clip` are all finite.
  bool check(const std::vector<float>& clip, std::size_t first, std::size_t n);
  // Samples one source has found finite, from `from` to `to` (exclusive):
  // a mark once set stays, so a check inside them needs no mark read.
  struct Known {
    std::size_t from = 0, to = 0;
  };
  // check() that first looks in, and then widens, what `known` holds.
  bool check(const std::vector<float>& clip, std::size_t first, std::size_t n, Known& known);

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> finite_;  // bit c: stretch c is finite
  std::unique_ptr<std::atomic<std::uint64_t>[]> bad_;     // bit c: stretch c is not
};

class TrackSource final : public audio::Source {
 public:
  TrackSource(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate, std::unique_ptr<VoiceProcessor> voice,
              std::uint64_t start, std::optional<std::uint64_t> end, Atomic<std::uint64_t> cursor,
              std::optional<SourceTap> tap);
  ~TrackSource() override;

  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override;
  // While the voice leaves the frames as they are and the de-click is over,
  // the clip's own frames (a stereo clip's, up to the end or loop end).
  std::size_t read(float* out, std::size_t frames, const float*& from) override;
  bool finite_samples() const override { return true; }

  std::uint64_t position() const { return position_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t fade_length() const { return fade_len_; }
  // Output samples left (0 when past the end).
  std::uint64_t samples_left() const { return total_ > position_ ? total_ - position_ : 0; }
  // The clip's length in seconds at its own rate.
  double total_seconds() const;
  const std::optional<PlaybackTapSetting>& tap() const { return tap_; }
  std::size_t tap_captured() const { return tap_len_; }
  VoiceProcessor& voice() { return *voice_; }

 private:
  bool read_frame(std::uint64_t pos, float& l, float& r) const;

  std::optional<std::uint64_t> end_;
  std::optional<PlaybackTapSetting> tap_;
  PlaybackTapState* tap_state_ = nullptr;  // takes the capture when the source is dropped
  std::unique_ptr<PendingTap> tap_out_;    // capture buffer of capacity x 2, allocated at once
  std::size_t tap_len_ = 0;                // frames captured
  SampleBuffer samples_;
  Atomic<std::uint64_t> cursor_;
  std::unique_ptr<VoiceProcessor> voice_;
  std::uint64_t position_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t fade_len_ = 0;
  std::uint64_t fade_rem_ = 0;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::shared_ptr<FiniteStretches> finite_;
  FiniteStretches::Known finite_known_;
};

// Positions are output positions. The tap is the one a new source of
// `taps` gets now (the tap command's setting, else the one-time environment
// tap).
std::unique_ptr<TrackSource> build_track_source(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                                std::unique_ptr<VoiceProcessor> voice, std::uint64_t start,
                                                std::optional<std::uint64_t> end, Atomic<std::uint64_t> cursor,
                                                PlaybackTapState& taps);

class LoopingTrackSource final : public audio::Source {
 public:
  // Loop points and the start offset in output positions. The loop start is
  // capped at the clip's last position; the loop end at the clip's end, and
  // a loop end that is absent or not after the start means the clip's end.
  // Playback begins at the offset, raised to the loop start.
  LoopingTrackSource(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                     std::unique_ptr<VoiceProcessor> voice, std::uint64_t loop_start,
                     std::optional<std::uint64_t> loop_end, std::uint64_t offset, Atomic<std::uint64_t> cursor);

  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override;
  // While the voice leaves the frames as they are and the de-click is over,
  // the clip's own frames (a stereo clip's, up to the end or loop end).
  std::size_t read(float* out, std::size_t frames, const float*& from) override;
  bool finite_samples() const override { return true; }

  std::uint64_t loop_start() const { return s_; }
  std::uint64_t loop_end() const { return e_; }
  std::uint64_t position() const { return position_; }
  VoiceProcessor& voice() { return *voice_; }
  // While `flag` is set the source ends where it would next go back to the
  // loop start (a soft stop lets the current pass play out).
  void end_after_pass(Atomic<bool> flag) { last_pass_ = std::move(flag); }

 private:
  bool read_frame(std::uint64_t pos, float& l, float& r) const;
  bool last_pass() const { return last_pass_ && last_pass_->load(std::memory_order_relaxed); }

  std::uint64_t s_ = 0, e_ = 0;
  SampleBuffer samples_;
  Atomic<std::uint64_t> cursor_;
  std::unique_ptr<VoiceProcessor> voice_;
  std::uint64_t position_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t fade_len_ = 0, fade_rem_ = 0;
  std::uint32_t rate_;
  std::uint16_t channels_;
  bool dead_ = false;
  Atomic<bool> last_pass_;
  std::shared_ptr<FiniteStretches> finite_;
  FiniteStretches::Known finite_known_;
};

// Output positions of a clip of `samples` samples of `channels` channels.
std::uint64_t output_total(std::size_t samples, std::uint16_t channels);

// A source that holds a place under the track limit for as long as it
// plays (a rapid shot's): the place goes back when the mixer has dropped it.
// Without a place the source is returned as it is.
std::unique_ptr<audio::Source> holding_place(std::unique_ptr<audio::Source> source, SharedTrackPlace place);

}  // namespace velmora

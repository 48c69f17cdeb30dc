#pragma once
// One voice's binaural state and its preparation.
//
// HrtfVoiceState turns the voice's frames into rendered frames: it gathers
// kHrtfRenderFrames mono samples, then renders them in one go from the
// direction and gain of the previous block to those of the latest frame.
// Its output lags the input by kHrtfRenderFrames - 1 frames (255), so a
// voice's first 255 binaural frames are silent.
//
// HrtfVoiceSlot is the voice's `hrtf` slot with its `hrtf_failed` flag. The
// audio thread asks it for the state with acquire(): the first ask hands the
// preparation to a background thread and returns nothing; the voice plays
// its fallback frame until the state is ready. hrtf_renderer_for_rate
// prepares on the calling thread instead (for a track that starts binaural,
// so the file is normally read before playback starts).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"
#include "base/log_sink.hpp"
#include "base/result.hpp"
#include "engine/tracks/binaural.hpp"
#include "engine/tracks/hrtf_renderer.hpp"

namespace velmora {

class HrtfVoiceState final : public BinauralVoice {
 public:
  // Allocates; not for the audio thread.
  explicit HrtfVoiceState(std::shared_ptr<const HrtfFilterBank> bank);

  // One frame: the voice's mono sample, its direction (from the source to
  // the listener, listener frame) and its distance gain; gives the rendered
  // frame of 255 frames earlier. Never allocates, blocks or takes a lock.
  void process_frame(float mono, const Vec3& direction, float gain, float& left, float& right) override;

  // `frames` frames sharing one direction and gain, the same as as many
  // process_frame calls; `stereo` receives interleaved frames.
  void process(const float* mono, std::size_t frames, const Vec3& direction, float gain, float* stereo);

  std::uint32_t sample_rate() const { return renderer_.bank().sample_rate(); }
  const HrtfFilterBank& bank() const { return renderer_.bank(); }

 private:
  void render_block();

  HrtfRenderer renderer_;
  float input_[kHrtfRenderFrames] = {};
  std::size_t fill_ = 0;
  float output_[2 * kHrtfRenderFrames] = {};
  std::size_t output_frames_ = 0;  // 0 until the first render
  std::size_t read_ = 0;
  Vec3 prev_dir_{0.0f, 0.0f, 1.0f};
  float prev_gain_ = 1.0f;
  Vec3 new_dir_{0.0f, 0.0f, 1.0f};
  float new_gain_ = 1.0f;
};

// The error log a voice reports to.
struct VoiceErrorLog {
  SharedCell<bool> enabled;
  SharedCell<std::optional<LogTarget>> path;
};

// Prints "AError: {}" and a newline on standard error and appends the same
// text to the error log when it is on. Does I/O: never on the audio thread.
void report_voice_error(const VoiceErrorLog& log, std::string_view message);

class HrtfVoiceSlot : public std::enable_shared_from_this<HrtfVoiceSlot> {
 public:
  // Off the audio thread (starts the background preparer on first use).
  static std::shared_ptr<HrtfVoiceSlot> create(VoiceErrorLog log);
  ~HrtfVoiceSlot();

  // Audio thread: the state once prepared, else null. The first call while
  // nothing is prepared or failed hands the preparation for `rate` (0 counts
  // as 1) to the background thread, which reports a failure itself. Never
  // blocks or allocates.
  HrtfVoiceState* acquire(std::uint32_t rate);
  // The state if prepared, without asking for it.
  HrtfVoiceState* state() const { return state_.load(std::memory_order_acquire); }
  bool failed() const { return phase_.load(std::memory_order_acquire) == kFailed; }
  // Waits until a preparation that was asked for has ended (not for the
  // audio thread).
  void wait_prepared() const;

  const VoiceErrorLog& error_log() const { return log_; }

 private:
  explicit HrtfVoiceSlot(VoiceErrorLog log) : log_(std::move(log)) {}
  friend Result<void> hrtf_renderer_for_rate(HrtfVoiceSlot& slot, std::uint32_t rate);
  friend struct HrtfPreparer;

  static constexpr std::uint32_t kEmpty = 0, kRequested = 1, kReady = 2, kFailed = 3;

  VoiceErrorLog log_;
  std::mutex prepare_lock_;  // preparations only; the audio thread never takes it
  std::atomic<std::uint32_t> phase_{kEmpty};
  std::atomic<HrtfVoiceState*> state_{nullptr};
  std::atomic<std::uint32_t> requested_rate_{0};
  // The preparer's queue: an intrusive list, and the reference that keeps a
  // queued slot alive.
  HrtfVoiceSlot* next_ = nullptr;
  std::shared_ptr<HrtfVoiceSlot> keep_;
};

// Prepares the slot's renderer for the output rate on the calling thread
// (reads the sphere file on a cache miss). Fails with "failed to init HRTF
// renderer: invalid sample rate 0" (sets the failed flag), "failed to init
// HRTF renderer: previous initialization failure", or "failed to init HRTF
// renderer for sample rate {}: {}" around the sphere error (sets the failed
// flag). Succeeds at once when the slot already holds a state, whatever the
// rate. The caller reports a failure.
Result<void> hrtf_renderer_for_rate(HrtfVoiceSlot& slot, std::uint32_t rate);

}  // namespace velmora

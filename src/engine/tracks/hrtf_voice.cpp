/*
 * Renders one voice through HRTF filters a block at a time, and gets its renderer ready without
 * stalling the thread that plays. Frames collect in an input block; when it is full, one render
 * replaces the output block that the following frames are read from. A slot's state is built at
 * most once, either on the caller's thread or by a background thread fed through a lock-free
 * stack. Both ways go through prepare_locked under the slot's lock, which publishes the state
 * pointer before the ready phase.
 */
#include "engine/tracks/hrtf_voice.hpp"

#include <cstdio>
#include <thread>

#include "base/log_sink.hpp"
#include "engine/tracks/hrtf_state.hpp"

namespace velmora {

// ---- HrtfVoiceState ---------------------------------------------------------

HrtfVoiceState::HrtfVoiceState(std::shared_ptr<const HrtfFilterBank> bank) : renderer_(std::move(bank)) {}

void HrtfVoiceState::render_block() {
  const Vec3 to = normalised_hrtf_direction(new_dir_);
  const Vec3 from = normalised_hrtf_direction(prev_dir_);
  renderer_.render(input_, output_, from, prev_gain_, to, new_gain_);
  output_frames_ = kHrtfRenderFrames;
  // The end of this block becomes the start of the next, so direction and gain continue without a
  // jump. The first block starts from the member defaults, direction (0, 0, 1) and gain 1.
  prev_dir_ = to;
  prev_gain_ = new_gain_;
  fill_ = 0;
  read_ = 0;
}

void HrtfVoiceState::process_frame(float mono, const Vec3& direction, float gain, float& left, float& right) {
  bool taken = false;
  // Output is read before the new sample is stored, because the render below overwrites output_.
  if (read_ < output_frames_) {
    left = output_[2 * read_];
    right = output_[2 * read_ + 1];
    ++read_;
    taken = true;
  } else {
    left = 0.0f;
    right = 0.0f;
  }
  if (fill_ < kHrtfRenderFrames) input_[fill_++] = mono;
  new_dir_ = direction;
  new_gain_ = gain;
  if (fill_ == kHrtfRenderFrames) {
    render_block();
    // With blocks of 256, frames 0 to 254 find no output and stay silent; frame 255 fills the
    // block, renders it and takes output 0 here. Frames 256 to 510 read outputs 1 to 255, and
    // frame 511 finds the block used up just as the next one renders.
    if (!taken) {
      left = output_[0];
      right = output_[1];
      read_ = 1;
    }
  }
}

void HrtfVoiceState::process(const float* mono, std::size_t frames, const Vec3& direction, float gain, float* stereo) {
  for (std::size_t i = 0; i < frames; ++i) process_frame(mono[i], direction, gain, stereo[2 * i], stereo[2 * i + 1]);
}

// ---- error report -------------------------------------------------------------

void report_voice_error(const VoiceErrorLog& log, std::string_view message) {
  const std::string text = "AError: " + std::string(message);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (log.enabled && log.path) append_log_line(*log.enabled, *log.path, text);
}

// ---- preparation --------------------------------------------------------------

namespace {

// The preparation steps, under the slot's preparation lock.
Result<void> prepare_locked(std::uint32_t rate, std::atomic<std::uint32_t>& phase, std::atomic<HrtfVoiceState*>& state,
                            std::uint32_t ready, std::uint32_t failed) {
  if (rate == 0) {
    phase.store(failed, std::memory_order_release);
    return err("failed to init HRTF renderer: invalid sample rate 0");
  }
  if (state.load(std::memory_order_acquire)) return {};
  // A failure is final for the slot: later attempts end here without reading the sphere file
  // again.
  if (phase.load(std::memory_order_acquire) == failed)
    return err("failed to init HRTF renderer: previous initialization failure");
  auto bank = hrtf_sphere_for_rate(rate);
  if (!bank) {
    phase.store(failed, std::memory_order_release);
    return err("failed to init HRTF renderer for sample rate " + std::to_string(rate) + ": " + bank.error());
  }
  // The state goes in before the phase, so a thread that sees kReady also finds the pointer.
  state.store(new HrtfVoiceState(std::move(bank.value())), std::memory_order_release);
  phase.store(ready, std::memory_order_release);
  return {};
}

}  // namespace

Result<void> hrtf_renderer_for_rate(HrtfVoiceSlot& slot, std::uint32_t rate) {
  std::lock_guard lk(slot.prepare_lock_);
  auto r = prepare_locked(rate, slot.phase_, slot.state_, HrtfVoiceSlot::kReady, HrtfVoiceSlot::kFailed);
  slot.phase_.notify_all();
  return r;
}

// The background thread that prepares the renderers asked for on the audio
// thread. One per process, started by the first slot, never stopped.
struct HrtfPreparer {
  std::atomic<HrtfVoiceSlot*> head{nullptr};
  std::atomic<std::uint32_t> signal{0};

  void push(HrtfVoiceSlot* slot) {
    HrtfVoiceSlot* h = head.load(std::memory_order_relaxed);
    do {
      slot->next_ = h;
    } while (!head.compare_exchange_weak(h, slot, std::memory_order_release, std::memory_order_relaxed));
    signal.fetch_add(1, std::memory_order_release);
    signal.notify_one();
  }

  void run() {
    std::uint32_t seen = 0;
    for (;;) {
      signal.wait(seen, std::memory_order_acquire);
      // The counter is read before the list is taken. A push that lands after the exchange has
      // moved the counter past seen, so the next wait returns at once instead of missing it.
      seen = signal.load(std::memory_order_acquire);
      HrtfVoiceSlot* list = head.exchange(nullptr, std::memory_order_acquire);
      while (list) {
        HrtfVoiceSlot* slot = list;
        list = slot->next_;
        slot->next_ = nullptr;
        // From here the local reference keeps the slot alive. It may be the last one, so next_ is
        // read first, and the slot is not touched after this pass.
        std::shared_ptr<HrtfVoiceSlot> keep = std::move(slot->keep_);
        const std::uint32_t rate = slot->requested_rate_.load(std::memory_order_relaxed);
        Result<void> r = [&] {
          std::lock_guard lk(slot->prepare_lock_);
          // A call to hrtf_renderer_for_rate may have prepared the slot while it was queued.
          if (slot->state_.load(std::memory_order_acquire)) return Result<void>();
          return prepare_locked(rate, slot->phase_, slot->state_, HrtfVoiceSlot::kReady, HrtfVoiceSlot::kFailed);
        }();
        if (!r) report_voice_error(slot->log_, r.error());
        slot->phase_.notify_all();
      }
    }
  }

  static HrtfPreparer& get() {
    static HrtfPreparer* p = [] {
      auto* prep = new HrtfPreparer();
      std::thread([prep] { prep->run(); }).detach();
      return prep;
    }();
    return *p;
  }
};

std::shared_ptr<HrtfVoiceSlot> HrtfVoiceSlot::create(VoiceErrorLog log) {
  HrtfPreparer::get();
  return std::shared_ptr<HrtfVoiceSlot>(new HrtfVoiceSlot(std::move(log)));
}

HrtfVoiceSlot::~HrtfVoiceSlot() { delete state_.load(std::memory_order_acquire); }

HrtfVoiceState* HrtfVoiceSlot::acquire(std::uint32_t rate) {
  if (HrtfVoiceState* s = state_.load(std::memory_order_acquire)) return s;
  std::uint32_t expected = kEmpty;
  // The plain load spares later calls the costlier exchange; of several callers, only the one that
  // moves kEmpty to kRequested queues the slot.
  if (phase_.load(std::memory_order_relaxed) == kEmpty &&
      phase_.compare_exchange_strong(expected, kRequested, std::memory_order_acq_rel)) {
    requested_rate_.store(rate ? rate : 1, std::memory_order_relaxed);
    keep_ = shared_from_this();
    HrtfPreparer::get().push(this);
  }
  return nullptr;
}

// Returns at once when nothing was requested, since kEmpty is not kRequested.
void HrtfVoiceSlot::wait_prepared() const {
  for (;;) {
    const std::uint32_t p = phase_.load(std::memory_order_acquire);
    if (p != kRequested) return;
    phase_.wait(p, std::memory_order_acquire);
  }
}

}  // namespace velmora

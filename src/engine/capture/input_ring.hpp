#pragma once
// The input ring between a recording's capture callback and its live
// monitor, and the monitor itself. One producer (the capture thread) and one
// consumer (the output's mixing thread), no lock: the producer never waits
// and publishes whole frames only, so a lost sample can never shift the
// channels. The ring keeps at most `capacity` samples for its reader: a
// reader that fell behind skips the oldest frames beyond that.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/audio/audio_output.hpp"
#include "engine/audio/playback.hpp"

namespace velmora {

// One second of interleaved samples at the device's rate and channel count,
// never fewer than 1024.
std::size_t input_ring_capacity(std::uint32_t sample_rate, std::uint16_t channels);

class InputRing {
 public:
  // `capacity` in samples; the ring holds capacity / channels whole frames
  // (at least one).
  InputRing(std::size_t capacity, unsigned channels);

  // The most samples a reader can find (whole frames).
  std::size_t capacity() const { return cap_frames_ * channels_; }
  unsigned channels() const { return static_cast<unsigned>(channels_); }

  // Producer: the next sample of the current frame. The frame becomes
  // visible to the reader once its last sample is in.
  void push(float sample) {
    data_[(static_cast<std::size_t>(written_) & mask_) * channels_ + pending_].store(sample, std::memory_order_relaxed);
    if (++pending_ == channels_) {
      pending_ = 0;
      ++written_;
      write_.store(written_, std::memory_order_release);
    }
  }

  // Consumer: up to `max_frames` of the oldest frames kept, interleaved into
  // `out`; returns the frames copied.
  std::size_t pop_frames(float* out, std::size_t max_frames);
  // Consumer: frames a pop would find now.
  std::size_t available_frames() const;

 private:
  std::size_t channels_;
  std::size_t cap_frames_;
  std::size_t mask_;  // slots - 1; slots >= 2 x cap_frames
  // Slots are relaxed atomics (plain moves on this machine): a reader that
  // is lapped reads a slot while it is rewritten, and discards it.
  std::unique_ptr<std::atomic<float>[]> data_;
  std::atomic<std::uint64_t> write_{0};
  // Producer only.
  std::uint64_t written_ = 0;
  std::size_t pending_ = 0;
  // Consumer only.
  std::uint64_t read_ = 0;
};

// The monitor's endless source: the ring's frames at the recording's rate
// and channel count, silence whenever the ring has nothing. It starts (and,
// after running dry, starts again) once `prime_frames` are waiting, so the
// capture's periodic delivery does not chop the sound.
class InputMonitorSource final : public audio::Source {
 public:
  InputMonitorSource(std::shared_ptr<InputRing> ring, std::uint32_t sample_rate, std::size_t prime_frames);
  unsigned channels() const override { return ring_->channels(); }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override;
  bool finished() const override { return false; }

 private:
  std::shared_ptr<InputRing> ring_;
  std::uint32_t rate_;
  std::size_t prime_;
  bool playing_ = false;
};

// Frames the monitor waits for before it plays: 50 ms, or two capture
// periods when those are longer, at most half the ring.
std::size_t monitor_prime_frames(std::uint32_t sample_rate, std::optional<std::uint32_t> period_frames,
                                 const InputRing& ring);

// A sink on the engine's output playing the ring; none (with "input monitor
// sink failed: {}" on standard error) when no sink can be made, or when
// there is no ring.
std::shared_ptr<audio::Sink> start_input_monitor(const std::shared_ptr<InputRing>& ring, OutputCells& output,
                                                 std::uint32_t sample_rate, std::size_t prime_frames);

}  // namespace velmora

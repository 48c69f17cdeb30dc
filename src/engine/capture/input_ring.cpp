/*
 * Carries captured samples to the live monitor without locks. The capture side overwrites old
 * frames without looking at the reader, so InputRing's reading side has to notice when it was
 * overtaken, and skips or blanks what it lost. InputMonitorSource turns these pops into an endless
 * stream, holding back until enough frames are waiting, and start_input_monitor puts it on a sink.
 */
#include "engine/capture/input_ring.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace velmora {

std::size_t input_ring_capacity(std::uint32_t sample_rate, std::uint16_t channels) {
  return std::max<std::size_t>(static_cast<std::size_t>(sample_rate) * channels, 1024);
}

InputRing::InputRing(std::size_t capacity, unsigned channels)
    : channels_(channels == 0 ? 1 : channels), cap_frames_(std::max<std::size_t>(capacity / channels_, 1)) {
  // At least twice the kept frames, so the oldest frame a reader may take is still a full capacity
  // away from being overwritten. 48000 frames get 131072 slots.
  const std::size_t slots = std::bit_ceil(2 * cap_frames_);
  mask_ = slots - 1;
  data_ = std::make_unique<std::atomic<float>[]>(slots * channels_);
  for (std::size_t i = 0; i < slots * channels_; ++i) data_[i].store(0.0f, std::memory_order_relaxed);
}

std::size_t InputRing::available_frames() const {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(std::min<std::uint64_t>(w - read_, cap_frames_));
}

std::size_t InputRing::pop_frames(float* out, std::size_t max_frames) {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  if (w - read_ > cap_frames_) read_ = w - cap_frames_;  // drop what lies beyond the capacity
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - read_, max_frames));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = (static_cast<std::size_t>(read_ + i) & mask_) * channels_;
    for (std::size_t c = 0; c < channels_; ++c)
      out[i * channels_ + c] = data_[slot + c].load(std::memory_order_relaxed);
  }
  // Frames the producer reached again while they were copied (it ran a
  // whole storage length ahead; frame w2 may be half written) are no longer
  // what was pushed: silence.
  std::atomic_thread_fence(std::memory_order_acquire);
  const std::uint64_t w2 = write_.load(std::memory_order_relaxed);
  const std::uint64_t slots = mask_ + 1;
  // Frame w2 may be in progress, so it counts as overwritten. With 8 slots, read_ at 0 and w2 at
  // 9, frames 0 and 1 share slots with 8 and 9, so torn is 2.
  if (w2 + 1 > read_ + slots) {
    const std::size_t torn = static_cast<std::size_t>(std::min<std::uint64_t>(w2 + 1 - slots - read_, n));
    std::memset(out, 0, torn * channels_ * sizeof(float));
  }
  read_ += n;
  return n;
}

InputMonitorSource::InputMonitorSource(std::shared_ptr<InputRing> ring, std::uint32_t sample_rate,
                                       std::size_t prime_frames)
    : ring_(std::move(ring)), rate_(sample_rate == 0 ? 48000 : sample_rate), prime_(prime_frames) {}

std::size_t InputMonitorSource::render(float* out, std::size_t frames) {
  const std::size_t ch = ring_->channels();
  std::size_t n = 0;
  // At least one frame is required, so a prime of 0 starts with the first frame instead of on an
  // empty ring.
  if (!playing_ && ring_->available_frames() >= std::max<std::size_t>(prime_, 1)) playing_ = true;
  if (playing_) {
    n = ring_->pop_frames(out, frames);
    if (n < frames) playing_ = prime_ == 0;  // ran dry: wait for the next start
  }
  // Silence fills the rest and the full count is returned, so a dry ring never looks like the end
  // of the source.
  std::memset(out + n * ch, 0, (frames - n) * ch * sizeof(float));
  return frames;
}

std::size_t monitor_prime_frames(std::uint32_t sample_rate, std::optional<std::uint32_t> period_frames,
                                 const InputRing& ring) {
  std::size_t p = sample_rate / 20;
  if (period_frames) p = std::max<std::size_t>(p, 2 * static_cast<std::size_t>(*period_frames));
  // Capped so the wait can be met at all: 2 x 30000 frames would never gather in a ring of 48000,
  // so 24000 is used.
  return std::min(p, ring.capacity() / ring.channels() / 2);
}

std::shared_ptr<audio::Sink> start_input_monitor(const std::shared_ptr<InputRing>& ring, OutputCells& output,
                                                 std::uint32_t sample_rate, std::size_t prime_frames) {
  if (!ring) return nullptr;
  auto sink = create_sink(output);
  if (!sink) {
    std::fprintf(stderr, "input monitor sink failed: %s\n", sink.error().c_str());
    return nullptr;
  }
  (*sink)->append(std::make_unique<InputMonitorSource>(ring, sample_rate, prime_frames));
  return *sink;
}

}  // namespace velmora

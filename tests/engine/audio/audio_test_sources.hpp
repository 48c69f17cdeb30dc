#pragma once
// Sources and signal measures shared by the playback and output tests.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/audio/playback.hpp"
#include "support/poll_until.hpp"

namespace velmora::audio::testing {

// Polls `cond` (every millisecond unless told) until it holds or `limit`
// has passed.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  return test::poll_until(cond, limit, poll);
}

// Counts how many sources exist and on which thread the last one was freed.
struct Lifetimes {
  std::atomic<int> alive{0};
  std::atomic<int> freed{0};
  std::mutex mu;
  std::thread::id last_freed_on;
};

// Held by a source that is counted: counts it in `life` (when given) for as
// long as it lives.
class Counted {
 public:
  explicit Counted(Lifetimes* life) : life_(life) {
    if (life_) ++life_->alive;
  }
  ~Counted() {
    if (life_) {
      std::lock_guard lock(life_->mu);
      life_->last_freed_on = std::this_thread::get_id();
      --life_->alive;
      ++life_->freed;
    }
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  Lifetimes* life_;
};

// Plays a buffer of interleaved samples once.
class BufferSource : public Source {
 public:
  BufferSource(std::vector<float> samples, unsigned channels, unsigned rate, Lifetimes* life = nullptr)
      : samples_(std::move(samples)), channels_(channels), rate_(rate), counted_(life) {}
  unsigned channels() const override { return channels_; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override {
    std::size_t total = channels_ ? samples_.size() / channels_ : 0;
    std::size_t n = std::min(frames, total - pos_);
    for (std::size_t i = 0; i < n * channels_; ++i) out[i] = samples_[pos_ * channels_ + i];
    pos_ += n;
    pulled_ += n;
    return n;
  }
  std::size_t pulled() const { return pulled_; }

 private:
  std::vector<float> samples_;
  unsigned channels_;
  unsigned rate_;
  Counted counted_;
  std::size_t pos_ = 0;
  std::atomic<std::size_t> pulled_{0};
};

// A constant value on every channel, for `frames` frames (endless when 0).
class ConstantSource : public Source {
 public:
  ConstantSource(float value, unsigned channels = 2, unsigned rate = 48000, std::size_t frames = 0,
                 Lifetimes* life = nullptr)
      : value_(value), channels_(channels), rate_(rate), left_(frames), endless_(frames == 0), counted_(life) {}
  unsigned channels() const override { return channels_; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override {
    std::size_t n = endless_ ? frames : std::min(frames, left_);
    for (std::size_t i = 0; i < n * channels_; ++i) out[i] = value_;
    if (!endless_) left_ -= n;
    pulled_ += n;
    return n;
  }
  std::size_t pulled() const { return pulled_.load(); }

 private:
  float value_;
  unsigned channels_;
  unsigned rate_;
  std::size_t left_;
  bool endless_;
  Counted counted_;
  std::atomic<std::size_t> pulled_{0};
};

// An endless sine on every channel; frame index n gives amp * sin(2 pi f n / rate).
class SineSource : public Source {
 public:
  SineSource(double freq, float amp, unsigned rate = 48000, unsigned channels = 2)
      : freq_(freq), amp_(amp), rate_(rate), channels_(channels) {}
  unsigned channels() const override { return channels_; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override {
    for (std::size_t i = 0; i < frames; ++i, ++n_) {
      float v = amp_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq_ * static_cast<double>(n_) / rate_));
      for (unsigned c = 0; c < channels_; ++c) out[i * channels_ + c] = v;
    }
    return frames;
  }

 private:
  double freq_;
  float amp_;
  unsigned rate_;
  unsigned channels_;
  std::size_t n_ = 0;
};

// Frame n carries the value n (on every channel): shows where a source was
// left off and whether frames were skipped.
class RampSource : public Source {
 public:
  explicit RampSource(unsigned channels = 2, unsigned rate = 48000) : channels_(channels), rate_(rate) {}
  unsigned channels() const override { return channels_; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override {
    for (std::size_t i = 0; i < frames; ++i, ++n_)
      for (unsigned c = 0; c < channels_; ++c) out[i * channels_ + c] = static_cast<float>(n_);
    return frames;
  }
  std::size_t pulled() const { return n_; }

 private:
  unsigned channels_;
  unsigned rate_;
  std::atomic<std::size_t> n_{0};
};

// Renders `frames` frames of the mixer in blocks of `block`.
inline std::vector<float> render_frames(Mixer& mixer, std::size_t frames, std::size_t block = 256) {
  std::vector<float> out(frames * 2);
  for (std::size_t done = 0; done < frames; done += block)
    mixer.render(out.data() + done * 2, std::min(block, frames - done));
  return out;
}

// One channel (0 left, 1 right) of interleaved stereo, from frame `from`.
inline std::vector<float> channel(const std::vector<float>& stereo, int ch, std::size_t from = 0) {
  std::vector<float> v;
  for (std::size_t i = from * 2 + ch; i < stereo.size(); i += 2) v.push_back(stereo[i]);
  return v;
}

inline double rms(const std::vector<float>& x) {
  if (x.empty()) return 0.0;
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

// Amplitude of the component at `freq` (Goertzel over the whole signal).
inline double tone_amplitude(const std::vector<float>& x, double freq, double rate) {
  double w = 2.0 * std::numbers::pi * freq / rate, c = 2.0 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Frequency of the strongest tone between lo and hi Hz, found on a 1 Hz grid
// and refined to 0.05 Hz.
inline double dominant_frequency(const std::vector<float>& x, double rate, double lo, double hi) {
  double best = lo, best_amp = -1;
  for (double f = lo; f <= hi; f += 1.0) {
    double a = tone_amplitude(x, f, rate);
    if (a > best_amp) best_amp = a, best = f;
  }
  double center = best;
  for (double f = center - 1.0; f <= center + 1.0; f += 0.05) {
    double a = tone_amplitude(x, f, rate);
    if (a > best_amp) best_amp = a, best = f;
  }
  return best;
}

}  // namespace velmora::audio::testing

/*
 * Stands in for capture hardware: a built stream owns a thread that hands the scripted buffers to
 * the data callback and then, if asked, generates a sine paced by the clock. Streams keep a
 * reference to the backend and read its settings from that thread, so the backend must outlive
 * them and be set up before start. Preset errors make listing, querying, building or starting
 * fail. A gate can hold configuration queries so that a test can line up several threads before
 * letting them go.
 */
#pragma once
// A capture backend in memory: named devices with their configurations, a
// device list that can fail, and streams that deliver scripted buffers and
// then, optionally, a sine in real time until they are dropped.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/capture_device.hpp"

namespace velmora::testing {

struct FakeCaptureBackend final : audio::CaptureBackend {
  // Raw device buffers (samples of the device's format) given first, in order.
  struct Buffer {
    std::vector<unsigned char> bytes;
    // Counts single values, not frames: 480 stereo frames are 960 samples.
    std::size_t samples = 0;
  };

  // Copies the raw bytes of the values, so T must be trivially copyable. Three 16-bit values give
  // 6 bytes and samples = 3.
  template <class T>
  static Buffer buffer_of(const std::vector<T>& v) {
    Buffer b;
    b.bytes.resize(v.size() * sizeof(T));
    std::memcpy(b.bytes.data(), v.data(), b.bytes.size());
    b.samples = v.size();
    return b;
  }

  class Stream final : public audio::CaptureStream {
   public:
    Stream(FakeCaptureBackend& b, audio::CaptureStreamConfig c, audio::CaptureDataFn d)
        : backend_(b), config_(c), data_(std::move(d)) {}
    // Clears the flag before joining, or the sine loop would not end. The join may wait out the
    // current sleep. stream_dropped is set last, so whoever sees it true knows that this stream
    // makes no more callbacks.
    ~Stream() override {
      running_ = false;
      if (thread_.joinable()) thread_.join();
      backend_.stream_dropped = true;
    }
    // Call at most once per stream: assigning over a thread that is still joinable terminates the
    // program.
    Result<void> start() override {
      if (backend_.start_error) return err(*backend_.start_error);
      thread_ = std::thread([this] { run(); });
      return {};
    }

   private:
    void run() {
      // Scripted buffers go out back to back without pacing; a drop is noticed between two of
      // them.
      for (const Buffer& b : backend_.script) {
        if (!running_) return;
        data_(b.bytes.data(), b.samples);
      }
      if (backend_.sine_hz <= 0) return;
      const std::size_t period = config_.buffer_frames.value_or(480);
      std::vector<float> buf(period * config_.channels);
      // Runs on across periods, so the phase stays continuous from one buffer to the next.
      std::uint64_t frame = 0;
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        for (std::size_t i = 0; i < period; ++i, ++frame) {
          const float v = static_cast<float>(
              0.5 * std::sin(2 * M_PI * backend_.sine_hz * static_cast<double>(frame) / config_.sample_rate));
          for (unsigned c = 0; c < config_.channels; ++c) buf[i * config_.channels + c] = v;
        }
        // The size passed is in samples, frames times channels. The sine is delivered as floats,
        // which fits the F32 of the default config.
        data_(buf.data(), buf.size());
        // Advances an absolute deadline, so time spent in the callback does not add up as drift.
        // 480 frames at 48000 Hz make 10000 us, or 2500 us at speed 4; speed must not be 0.
        next += std::chrono::microseconds(period * 1000000 / config_.sample_rate / backend_.speed);
        std::this_thread::sleep_until(next);
      }
    }

    FakeCaptureBackend& backend_;
    audio::CaptureStreamConfig config_;
    audio::CaptureDataFn data_;
    std::atomic<bool> running_{true};
    std::thread thread_;
  };

  Result<std::vector<std::string>> list_input_devices() override {
    if (list_error) return err(*list_error);
    return devices;
  }
  // The gate comes first, so queries due to fail are held as well. After it, an error for the
  // device wins over its own config, and that over the shared default.
  Result<audio::CaptureConfig> default_input_config(const std::string& device) override {
    {
      // A test can hold queries here to line up concurrent starts.
      std::unique_lock lk(gate_mu);
      ++queries_waiting;
      // Wakes wait_queries, which shares this condition variable with the held queries; hence
      // notify_all throughout.
      gate_cv.notify_all();
      gate_cv.wait(lk, [&] { return gate_open; });
      --queries_waiting;
    }
    if (auto it = query_errors.find(device); it != query_errors.end()) return err(it->second);
    if (auto it = configs.find(device); it != configs.end()) return it->second;
    return config;
  }
  Result<std::unique_ptr<audio::CaptureStream>> build_input_stream(const std::string& device,
                                                                   const audio::CaptureStreamConfig& c,
                                                                   audio::CaptureSampleFormat,
                                                                   audio::CaptureDataFn data,
                                                                   audio::CaptureErrorFn) override {
    {
      std::lock_guard lk(gate_mu);
      // Recorded before build_error is looked at, so refused builds appear here too.
      built[device] = c.buffer_frames;
    }
    if (build_error) return err(*build_error);
    return std::unique_ptr<audio::CaptureStream>(new Stream(*this, c, std::move(data)));
  }

  void close_gate() {
    std::lock_guard lk(gate_mu);
    gate_open = false;
  }
  void open_gate() {
    std::lock_guard lk(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  }
  // Returns once n queries are held at the same time. Close the gate first, or queries pass
  // straight through and the count drops again; there is no timeout.
  void wait_queries(int n) {
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return queries_waiting >= n; });
  }

  std::vector<std::string> devices = {"default", "USB Mic Array", "Line In"};
  std::optional<std::string> list_error;
  std::map<std::string, std::string> query_errors;
  std::map<std::string, audio::CaptureConfig> configs;
  audio::CaptureConfig config{2, 48000, audio::CaptureSampleFormat::F32};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::vector<Buffer> script;
  double sine_hz = 0;
  unsigned speed = 1;  // real time times this

  // Streams built: the device and the period asked for (under gate_mu).
  std::map<std::string, std::optional<std::uint32_t>> built;
  std::atomic<bool> stream_dropped{false};

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;
  int queries_waiting = 0;
};

}  // namespace velmora::testing

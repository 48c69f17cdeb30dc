#pragma once
// A device backend in memory: devices that open or fail by name, a device
// list that can fail, and opened devices that take frames in real time,
// remember the last frame they were given and fail on demand.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_device.hpp"

namespace velmora::audio::testing {

// What the test sees of one opened fake device.
struct FakeProbe {
  std::string name;
  std::atomic<bool> fail{false};    // the next write fails with -EIO
  std::atomic<bool> closed{false};  // the device was closed
  std::atomic<std::uint64_t> frames{0};
  std::atomic<float> last_left{0.0f};
  std::atomic<float> last_right{0.0f};
};

class FakeDevice final : public PlaybackDevice {
 public:
  FakeDevice(DeviceConfig config, std::shared_ptr<FakeProbe> probe) : config_(config), probe_(std::move(probe)) {}
  ~FakeDevice() override { probe_->closed = true; }
  const DeviceConfig& config() const override { return config_; }
  WriteOutcome write(const void* data, std::size_t frames, int) override {
    if (probe_->fail) return {0, -EIO, "Input/output error"};
    const float* f = static_cast<const float*>(data);
    if (frames > 0) {
      probe_->last_left = f[(frames - 1) * config_.channels];
      probe_->last_right = f[(frames - 1) * config_.channels + 1];
    }
    probe_->frames += frames;
    // Take the frames at about the rate a device would.
    std::this_thread::sleep_for(std::chrono::microseconds(frames * 1000000 / config_.sample_rate));
    return {frames};
  }

 private:
  DeviceConfig config_;
  std::shared_ptr<FakeProbe> probe_;
};

class FakeBackend final : public DeviceBackend {
 public:
  FakeBackend() {
    config.format = SampleFormat::F32;
    config.channels = 2;
    config.sample_rate = 48000;
    config.period_frames = 256;
    config.buffer_frames = 1024;
  }

  std::optional<std::string> default_output_name() override {
    std::lock_guard lock(mu);
    return default_name;
  }
  Result<std::vector<std::string>> list_output_devices() override {
    std::lock_guard lock(mu);
    ++list_calls;
    if (!listed) return err("cannot list devices");
    return *listed;
  }
  Result<std::unique_ptr<PlaybackDevice>> open_output(const std::string& name, const StreamRequest& request) override {
    std::lock_guard lock(mu);
    tried.push_back(name);
    requests.push_back(request);
    if (auto it = open_errors.find(name); it != open_errors.end()) return err(it->second);
    auto probe = std::make_shared<FakeProbe>();
    probe->name = name;
    probes.push_back(probe);
    return std::unique_ptr<PlaybackDevice>(new FakeDevice(config, probe));
  }

  // Set up by the test (under mu once streams run).
  std::mutex mu;
  std::optional<std::string> default_name = std::string("default");
  std::map<std::string, std::string> open_errors;  // name -> error of opening it
  std::optional<std::vector<std::string>> listed = std::vector<std::string>{};
  DeviceConfig config;
  // Seen by the test.
  std::vector<std::string> tried;
  std::vector<StreamRequest> requests;  // as asked, in the order of `tried`
  std::vector<std::shared_ptr<FakeProbe>> probes;
  int list_calls = 0;

  std::shared_ptr<FakeProbe> probe(std::size_t i) {
    std::lock_guard lock(mu);
    return i < probes.size() ? probes[i] : nullptr;
  }
  std::size_t open_count() {
    std::lock_guard lock(mu);
    return probes.size();
  }
};

}  // namespace velmora::audio::testing

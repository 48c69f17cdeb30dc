#pragma once
// A running engine with a recorder on the null sink's monitor, for the
// end-to-end tests of playing, looping and stopping tracks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora::test {

// Runs a program with an argument vector and returns its standard output
// (nullopt when it could not run or failed).
inline std::optional<std::string> run_capture(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

// A null sink of its own for one test, so tests that play and record at the
// same time never hear each other. The engine reaches it through PULSE_SINK.
class PrivateSink {
 public:
  PrivateSink() {
    static int counter = 0;
    name_ = "velmora_play_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    auto out = run_capture({"pactl", "load-module", "module-null-sink", "sink_name=" + name_});
    if (out) module_ = std::string(out->begin(), std::find(out->begin(), out->end(), '\n'));
  }
  ~PrivateSink() {
    if (!module_.empty()) run_capture({"pactl", "unload-module", module_});
  }
  bool ok() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }

 private:
  std::string name_;
  std::string module_;
};

class PlayE2E : public ::testing::Test {
 protected:
  std::unique_ptr<PrivateSink> sink;
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<TempDir> dir;

  void TearDown() override {
    engine.reset();
    sink.reset();
  }

  void SetUp() override {
    if (!pulse_available()) GTEST_SKIP() << "no PulseAudio server reachable (run inside scripts/test.sh)";
    dir = std::make_unique<TempDir>("velmora-play");
    sink = std::make_unique<PrivateSink>();
    if (!sink->ok()) GTEST_SKIP() << "could not load a private null sink";
    EngineOptions o = options();
    o.set_env["PULSE_SINK"] = sink->name();
    engine = std::make_unique<EngineProcess>(o);
    VELMORA_START_ENGINE(*engine);
  }
  virtual EngineOptions options() { return {}; }

  std::string req(const std::string& json) {
    auto c = LineClient::connect(*engine);
    if (!c) return "<no connection>";
    return c->request(json, 20s).value_or("<no reply>");
  }
  // A clip of `freq` Hz at amplitude `amp`, as a 32-bit float WAV file.
  std::string tone(const std::string& name, double freq, double seconds, double amp = 0.5, int rate = 48000) {
    const auto mono = sine(freq, rate, seconds, amp);
    std::vector<float> lr(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
    const auto path = *dir / name;
    write_wav(path, lr, rate, 2);
    return path.string();
  }
  static std::string q(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    return o + "\"";
  }

  // Records the monitor while `act` runs and for `tail` afterwards; returns
  // the left channel from the first sample above `threshold` on (empty when
  // nothing sounded).
  std::vector<float> record(const std::function<void()>& act, Millis tail, double threshold = 0.01,
                            double* onset_out = nullptr) {
    const auto path = *dir / ("rec" + std::to_string(++recordings_) + ".wav");
    MonitorRecorder rec;
    EXPECT_TRUE(rec.start(path, sink->monitor()));
    // The monitor stream can take a second or more to deliver: act once
    // recorded frames arrive.
    const auto until = std::chrono::steady_clock::now() + 8s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until &&
           !(std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 48000))
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    act();
    std::this_thread::sleep_for(tail);
    rec.stop();
    std::string error;
    auto wav = read_wav(path, &error);
    EXPECT_TRUE(wav) << error;
    if (!wav) return {};
    auto left = wav->channel(0);
    auto on = onset_time(left, wav->sample_rate, threshold);
    if (!on) return {};
    if (onset_out) *onset_out = *on;

    const std::size_t first = static_cast<std::size_t>(*on * wav->sample_rate);
    return std::vector<float>(left.begin() + static_cast<std::ptrdiff_t>(first), left.end());
  }

  // Peak magnitude over windows of `ms` milliseconds at 48 kHz.
  static std::vector<double> envelope(const std::vector<float>& x, double ms) {
    const std::size_t w = static_cast<std::size_t>(48.0 * ms);
    std::vector<double> out;
    for (std::size_t i = 0; i + w <= x.size(); i += w) {
      double p = 0;
      for (std::size_t k = i; k < i + w; ++k) p = std::max(p, static_cast<double>(std::fabs(x[k])));
      out.push_back(p);
    }
    return out;
  }
  // Seconds from the start of `x` to the first window at or above / below a level.
  static std::optional<double> first_time(const std::vector<double>& env, double ms, double level, bool above,
                                          std::size_t from = 0) {
    for (std::size_t i = from; i < env.size(); ++i)
      if (above ? env[i] >= level : env[i] < level) return static_cast<double>(i) * ms / 1000.0;
    return std::nullopt;
  }
  // Length in seconds of the sounding part (up to the last sample above the threshold).
  static double sounding_seconds(const std::vector<float>& x, double threshold = 0.01) {
    for (std::size_t i = x.size(); i-- > 0;)
      if (std::fabs(x[i]) > threshold) return static_cast<double>(i + 1) / 48000.0;
    return 0.0;
  }
  static std::vector<float> slice(const std::vector<float>& x, double from_s, double to_s) {
    const std::size_t a = std::min(x.size(), static_cast<std::size_t>(from_s * 48000));
    const std::size_t b = std::min(x.size(), static_cast<std::size_t>(to_s * 48000));
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(a), x.begin() + static_cast<std::ptrdiff_t>(b));
  }

 private:
  int recordings_ = 0;
};

}  // namespace velmora::test

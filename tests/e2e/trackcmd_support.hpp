#pragma once
// End-to-end support for the track command tests: a private PulseAudio
// daemon per test (so recordings hold only that test's sound), the real
// engine program on its own socket, a recorder of the daemon's monitor, WAV
// files for the engine to play, and measures of recorded tones.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_client.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// This process's environment without the VELMORA_ and PulseAudio/ALSA
// routing variables, plus `extra`.
inline std::vector<std::string> child_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key.rfind("VELMORA_", 0) == 0 || extra.count(key)) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

struct Spawned {
  pid_t pid = -1;
};

// Starts a program from an argument vector; standard output and error go to
// `log` (or /dev/null).
inline Spawned spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& log = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Spawned s;
  if (posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PulseAudio daemon of the test's own with a null sink "out".
class PrivatePulse {
 public:
  PrivatePulse() {
    alsa_conf_ = dir_ + "/asound.conf";
    std::ofstream(alsa_conf_)
        << "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n";
    env_ = {{"XDG_RUNTIME_DIR", dir_},
            {"PULSE_RUNTIME_PATH", dir_ + "/pulse"},
            {"PULSE_SERVER", "unix:" + dir_ + "/pulse/native"},
            {"HOME", dir_},
            {"ALSA_CONFIG_PATH", alsa_conf_}};
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
  }
  bool start() {
    const auto env = child_env(env_);
    pid_ = spawn_program(
               {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=out rate=48000"},
               env)
               .pid;
    if (pid_ <= 0) return false;
    return test::poll_until(
        [&] {
          Spawned s = spawn_program({"pactl", "info"}, env);
          return s.pid > 0 && wait_exit(s.pid) == 0;
        },
        10s, 10ms);
  }
  // The variables that route ALSA's default device to this daemon.
  const std::map<std::string, std::string>& env() const { return env_; }
  const std::string& dir() const { return dir_; }

 private:
  test::TempDir tmp_{"velmora-trackcmd-pulse"};
  std::string dir_ = tmp_.path(), alsa_conf_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// The engine program on a socket of its own, in a working directory of its own.
class EngineProcess {
 public:
  explicit EngineProcess(const std::map<std::string, std::string>& routing) {
    socket_ = dir_ + "/engine.sock";
    auto extra = routing;
    extra["VELMORA_ENGINE_SOCK"] = socket_;
    const auto env = child_env(extra);
    pid_ = spawn_program({VELMORA_ENGINE_BIN, dir_}, env, dir_ + "/engine.out").pid;
  }
  ~EngineProcess() {
    client_.reset();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
  }
  const std::string& dir() const { return dir_; }

  // Waits for the socket and connects; on failure `output` holds what the
  // engine printed.
  bool ready(std::string* output) {
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return connect();
      int status;
      if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    *output = slurp(dir_ + "/engine.out");
    return false;
  }

  // One line out, one reply line back ("<no reply>" when none came within 20 s).
  std::string request(const std::string& line) {
    return client_ ? client_->request(line, 20s).value_or("<no reply>") : "<no connection>";
  }

 private:
  bool connect() {
    client_ = test::LineClient::connect_unix(socket_, 2s);
    return client_.has_value();
  }
  test::TempDir tmp_{"velmora-trackcmd"};
  std::string dir_ = tmp_.path(), socket_;
  pid_t pid_ = -1;
  std::optional<test::LineClient> client_;
  bool exited_ = false;
};

// Records the private daemon's monitor (48 kHz stereo float) while it lives.
class MonitorRecording {
 public:
  MonitorRecording(const PrivatePulse& pulse, const std::string& path) : path_(path) {
    pid_ = spawn_program({"parecord", "--device=out.monitor", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--latency-msec=10", path_},
                         child_env(pulse.env()))
               .pid;
  }
  ~MonitorRecording() { finish(); }
  bool started() const { return pid_ > 0; }
  // Waits (at most 10 s) until the recording holds `seconds` of sound.
  bool wait_for(double seconds) const {
    const auto want = static_cast<std::uintmax_t>(seconds * 48000) * 2 * sizeof(float);
    return test::poll_until(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(path_, ec);
          return !ec && size >= want;
        },
        10s, 10ms);
  }
  // Stops and returns the interleaved stereo samples.
  std::vector<float> finish() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      wait_exit(pid_);
      pid_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> s(bytes.size() / sizeof(float));
    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
    return s;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Writes a 32-bit float WAV file of interleaved samples.
inline void write_wav(const std::string& path, const std::vector<float>& samples, std::uint16_t channels,
                      std::uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 4);
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

inline std::vector<float> sine(double freq, double seconds, float amp, std::uint32_t rate = 48000) {
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2 * M_PI * freq * i / rate));
  return v;
}

// One channel of interleaved stereo.
inline std::vector<float> channel(const std::vector<float>& stereo, int ch, std::size_t from = 0,
                                  std::size_t frames = SIZE_MAX) {
  std::vector<float> out;
  const std::size_t total = stereo.size() / 2;
  for (std::size_t i = from; i < total && i - from < frames; ++i) out.push_back(stereo[2 * i + ch]);
  return out;
}

inline double rms(const std::vector<float>& v, std::size_t from = 0, std::size_t n = SIZE_MAX) {
  double s = 0;
  std::size_t k = 0;
  for (std::size_t i = from; i < v.size() && k < n; ++i, ++k) s += double(v[i]) * v[i];
  return k ? std::sqrt(s / k) : 0.0;
}

// A recording's level in 10 ms windows (kWindow frames at 48 kHz).
constexpr std::size_t kWindow = 480;

// RMS of one channel in kWindow windows.
inline std::vector<double> envelope(const std::vector<float>& stereo, int ch) {
  const auto c = channel(stereo, ch);
  std::vector<double> env;
  for (std::size_t i = 0; i + kWindow <= c.size(); i += kWindow) env.push_back(rms(c, i, kWindow));
  return env;
}

// The first window from `from` on whose level is above (or, with
// `below`, under) `level`; env.size() when none is.
inline std::size_t first_window(const std::vector<double>& env, double level, std::size_t from = 0,
                                bool below = false) {
  for (std::size_t k = from; k < env.size(); ++k)
    if (below ? env[k] < level : env[k] > level) return k;
  return env.size();
}

// Frequency from the rising zero crossings (interpolated) of a clean tone.
inline double zero_crossing_frequency(const std::vector<float>& v, double rate = 48000) {
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      const double t = (i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 3) return 0;
  return (count - 1) * rate / (last - first);
}

// The last stretch of `seconds` of a recording (both channels), skipping
// the final 20 ms where the recorder was being stopped.
inline std::vector<float> tail(const std::vector<float>& stereo, double seconds) {
  const std::size_t frames = stereo.size() / 2;
  const std::size_t skip = 960, len = static_cast<std::size_t>(seconds * 48000);
  if (frames < skip + len) return {};
  return std::vector<float>(stereo.end() - 2 * static_cast<std::ptrdiff_t>(skip + len),
                            stereo.end() - 2 * static_cast<std::ptrdiff_t>(skip));
}

// A fixture with a private sound server, the engine on it and a helper to
// record for a while.
class EngineWithSound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_.start()) GTEST_SKIP() << "pulseaudio could not be started";
    engine_.emplace(pulse_.env());
    std::string out;
    if (!engine_->ready(&out)) FAIL() << "engine did not start: " << out;
  }
  std::string request(const std::string& json) { return engine_->request(json); }
  std::string path(const std::string& name) const { return engine_->dir() + "/" + name; }
  // Records the monitor until it holds at least `seconds` of sound (the
  // recorder may take a while to start on a busy machine) and returns the
  // samples.
  std::vector<float> record(double seconds) {
    const std::string file = pulse_.dir() + "/rec" + std::to_string(++recordings_) + ".raw";
    MonitorRecording rec(pulse_, file);
    rec.wait_for(seconds + 0.05);
    return rec.finish();
  }
  // Waits until the monitor carries sound (the first stream on an idle null
  // sink can take a while to start).
  bool wait_for_sound() {
    for (int i = 0; i < 10; ++i) {
      const auto s = record(0.3);
      if (rms(s) > 0.01) return true;
    }
    return false;
  }

  PrivatePulse pulse_;
  std::optional<EngineProcess> engine_;
  int recordings_ = 0;
};

}  // namespace velmora::e2e

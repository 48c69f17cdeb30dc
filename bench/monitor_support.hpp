#pragma once
// What the benchmarks that listen to the null sink's monitor share: spawning
// programs, a raw monitor reader that time-stamps the first loud block after
// it is armed, a short loud clip and percentile figures (the line client for
// the engine's socket is the tests' own). Each benchmark program is one translation unit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/line_client.hpp"

extern char** environ;

namespace velmora_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Standard error goes to `err_path` when given (created 0600), else nowhere.
inline pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, bool quiet = true,
                   const char* err_path = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (quiet) {
    if (out_fd < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path ? err_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline int run(const std::vector<std::string>& args) {
  const pid_t p = spawn(args);
  if (p < 0) return -1;
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// parec reading the monitor raw (48 kHz stereo float) into a pipe, asking for
// `latency_ms` of latency; its pid, with the pipe's read end in *read_fd, or
// -1.
inline pid_t spawn_monitor_pipe(int latency_ms, int* read_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const char* dev = std::getenv("VELMORA_PULSE_MONITOR");
  const pid_t pid = spawn(
      {"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
       "--latency-msec=" + std::to_string(latency_ms), std::string("--device=") + (dev && *dev ? dev : "out.monitor")},
      fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *read_fd = fds[0];
  return pid;
}

// The monitor, read raw on its own thread; remembers when the first block
// holding a sample above the threshold arrived after being armed.
class MonitorReader {
 public:
  bool start() {
    pid_ = spawn_monitor_pipe(5, &fd_);
    if (pid_ < 0) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  ~MonitorReader() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  void arm() {
    std::lock_guard lk(mu_);
    hit_.reset();
    armed_ = true;
  }
  std::optional<Clock::time_point> hit() {
    std::lock_guard lk(mu_);
    return hit_;
  }
  std::uint64_t frames() const { return frames_.load(); }
  // Keeps every sample that arrives from now until take_capture().
  void start_capture() {
    std::lock_guard lk(mu_);
    captured_.clear();
    capturing_ = true;
  }
  std::vector<float> take_capture() {
    std::lock_guard lk(mu_);
    capturing_ = false;
    return std::move(captured_);
  }

 private:
  void loop() {
    std::vector<float> buf(4096);
    for (;;) {
      const ssize_t r = read(fd_, buf.data(), buf.size() * sizeof(float));
      if (r <= 0) return;
      const auto now = Clock::now();
      const std::size_t n = static_cast<std::size_t>(r) / sizeof(float);
      frames_ += n / 2;
      bool loud = false;
      for (std::size_t i = 0; i < n && !loud; ++i) loud = std::fabs(buf[i]) > 0.01f;
      std::lock_guard lk(mu_);
      if (armed_ && loud && !hit_) hit_ = now;
      if (capturing_) captured_.insert(captured_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<Clock::time_point> hit_;
  bool capturing_ = false;
  std::vector<float> captured_;
  std::atomic<std::uint64_t> frames_{0};
};

using velmora::test::LineClient;

inline void write_clip(const std::string& path) {
  // 50 ms at a constant 0.5: the first frames after the de-click fade-in
  // already cross the threshold.
  const std::uint32_t frames = 2400, rate = 48000;
  std::vector<float> s(frames * 2, 0.5f);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + frames * 8);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(3);
  u16(2);
  u32(rate);
  u32(rate * 8);
  u16(8);
  u16(32);
  std::fwrite("data", 1, 4, f);
  u32(frames * 8);
  std::fwrite(s.data(), 4, s.size(), f);
  std::fclose(f);
}

struct Stats {
  std::vector<double> ms;
  // The value at fraction p of the sorted figures (nearest rank).
  double percentile(double p) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
  }
  void print(const char* what) const {
    if (ms.empty()) {
      std::printf("%-38s no samples\n", what);
      return;
    }
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))]; };
    std::printf("%-38s n=%2zu  min %6.2f  median %6.2f  p90 %6.2f  p95 %6.2f  max %6.2f ms\n", what, v.size(),
                v.front(), at(0.5), at(0.9), at(0.95), v.back());
  }
};

inline bool wait_silence(MonitorReader& mon) {
  // The sink is quiet when no loud block arrives for 150 ms.
  for (int tries = 0; tries < 40; ++tries) {
    mon.arm();
    std::this_thread::sleep_for(150ms);
    if (!mon.hit()) return true;
  }
  return false;
}

// The engine program: VELMORA_ENGINE_BIN, else velmora_engine in this
// folder or the one above; empty when there is none.
inline std::string engine_binary() {
  const char* bin_env = std::getenv("VELMORA_ENGINE_BIN");
  std::string bin = bin_env ? bin_env : "";
  if (bin.empty()) {
    for (const char* c : {"./velmora_engine", "../velmora_engine"})
      if (std::filesystem::exists(c)) bin = std::filesystem::absolute(c).string();
  }
  return bin;
}

// Starts the engine in `dir` on the socket `sock` and waits until the socket
// is there; -1 when the program could not start.
inline pid_t start_engine(const std::string& bin, const std::string& dir, const std::string& sock) {
  setenv("VELMORA_ENGINE_SOCK", sock.c_str(), 1);
  const pid_t engine = spawn({bin, dir});
  for (int i = 0; engine > 0 && i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  return engine;
}

// Keeps the sink running with `request` (a silent track): the first stream
// on an idle null sink starts late. Waits until the monitor delivers.
inline void keep_sink_running(LineClient& line, MonitorReader& mon, const std::string& request) {
  line.request(request);
  for (int i = 0; i < 100 && mon.frames() < 48000; ++i) std::this_thread::sleep_for(20ms);
}

}  // namespace velmora_bench

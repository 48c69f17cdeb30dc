// Command-to-sound latency of a cached clip: the time from writing a "play"
// request on the engine's socket to the first non-silent sample arriving
// from the null sink's monitor, over 50 plays with the sink kept running,
// printed next to `pactl play-sample` of the same clip measured the same
// way in the same run; then the starters built on play (crossfade with a
// zero fade, without and with an old track; music with the main part only
// and with an intro), measured the same way.
//
// Needs a PulseAudio server with the null sink "out" (scripts/pulse.sh); the
// engine binary is taken from VELMORA_ENGINE_BIN or the build folder.
//
// The monitor is read raw through parec with a 5 ms latency request; every
// block is time-stamped on arrival, so both figures include the monitor's
// own delay. The engine's device delay is its output buffer (4 periods of
// 256 frames at 48 kHz); the figure "minus device buffer" subtracts it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, bool quiet = true) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (quiet) {
    if (out_fd < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  const pid_t p = spawn(args);
  if (p < 0) return -1;
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The monitor, read raw on its own thread; remembers when the first block
// holding a sample above the threshold arrived after being armed.
class MonitorReader {
 public:
  bool start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const char* dev = std::getenv("VELMORA_PULSE_MONITOR");
    pid_ = spawn({"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=5",
                  std::string("--device=") + (dev && *dev ? dev : "out.monitor")},
                 fds[1]);
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return false;
    }
    fd_ = fds[0];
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
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<Clock::time_point> hit_;
  std::atomic<std::uint64_t> frames_{0};
};

class Line {
 public:
  explicit Line(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& line) {
    const std::string s = line + "\n";
    return write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  std::string reply() {
    std::string out;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }

 private:
  int fd_ = -1;
};

void write_clip(const std::string& path) {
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
  void print(const char* what) const {
    if (ms.empty()) {
      std::printf("%-40s no samples\n", what);
      return;
    }
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))]; };
    std::printf("%-40s n=%2zu  min %6.2f  median %6.2f  p90 %6.2f  p95 %6.2f  max %6.2f ms\n", what, v.size(),
                v.front(), at(0.5), at(0.9), at(0.95), v.back());
  }
};

bool wait_silence(MonitorReader& mon) {
  // The sink is quiet when no loud block arrives for 150 ms.
  for (int tries = 0; tries < 40; ++tries) {
    mon.arm();
    std::this_thread::sleep_for(150ms);
    if (!mon.hit()) return true;
  }
  return false;
}

// Times `plays` requests from the socket write to the first loud block on
// the monitor. `prepare(i)` runs (untimed) before the i-th request, which
// `request(i)` builds.
template <class Prepare, class Request>
Stats measure(Line& line, MonitorReader& mon, int plays, const char* what, Prepare prepare, Request request) {
  Stats out;
  for (int i = 0; i < plays; ++i) {
    if (!wait_silence(mon)) break;
    prepare(i);
    mon.arm();
    const auto t0 = Clock::now();
    line.send(request(i));
    const std::string r = line.reply();
    if (r.rfind("OK: ", 0) != 0) {
      std::printf("bench_latency: %s failed: %s\n", what, r.c_str());
      break;
    }
    for (int k = 0; k < 400 && !mon.hit(); ++k) std::this_thread::sleep_for(1ms);
    if (auto h = mon.hit()) out.ms.push_back(std::chrono::duration<double, std::milli>(*h - t0).count());
  }
  return out;
}

}  // namespace

int main() {
  const char* bin_env = std::getenv("VELMORA_ENGINE_BIN");
  std::string engine_bin = bin_env ? bin_env : "";
  if (engine_bin.empty()) {
    for (const char* c : {"./velmora_engine", "../velmora_engine"})
      if (std::filesystem::exists(c)) engine_bin = std::filesystem::absolute(c).string();
  }
  if (engine_bin.empty()) {
    std::printf("bench_latency: set VELMORA_ENGINE_BIN to the engine program\n");
    return 0;
  }
  if (run({"pactl", "info"}) != 0) {
    std::printf("bench_latency: no PulseAudio server reachable (source scripts/pulse.sh first)\n");
    return 0;
  }
  char tmpl[] = "/tmp/velmora-latency-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string clip = dir + "/clip.wav";
  const std::string sock = dir + "/engine.sock";
  write_clip(clip);
  const std::string old_clip = dir + "/old.wav";
  std::filesystem::copy_file(clip, old_clip);
  setenv("VELMORA_ENGINE_SOCK", sock.c_str(), 1);
  const pid_t engine = spawn({engine_bin, dir});
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  Line line(sock);
  if (engine < 0 || !line.ok()) {
    std::printf("bench_latency: the engine did not start\n");
    if (engine > 0) kill(engine, SIGKILL);
    return 1;
  }
  MonitorReader mon;
  if (!mon.start()) {
    std::printf("bench_latency: parec could not start\n");
    kill(engine, SIGKILL);
    return 1;
  }
  // Keep the sink running: the first stream on an idle null sink starts late.
  line.send(R"({"action":"play","name":"warm","file":")" + clip + R"(","volume":0.0})");
  line.reply();
  for (int i = 0; i < 100 && mon.frames() < 48000; ++i) std::this_thread::sleep_for(20ms);
  run({"pactl", "upload-sample", clip, "velmora_latency"});

  constexpr int kPlays = 50;
  Stats pactl_ms;
  auto nothing = [](int) {};
  const Stats engine_ms = measure(line, mon, kPlays, "play", nothing, [&](int) {
    return R"({"action":"play","name":"b","file":")" + clip + R"(","replace":true})";
  });
  // The starters built on play, each under a fresh name.
  auto fresh = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };
  const Stats crossfade_new_ms = measure(line, mon, kPlays, "crossfade", nothing, [&](int i) {
    return R"({"action":"crossfade","duration":0,"loop":false,"to":")" + fresh("cn", i) + R"(","to_file":")" + clip +
           R"("})";
  });
  const Stats crossfade_old_ms = measure(
      line, mon, kPlays, "crossfade",
      [&](int i) {
        // A silent old track to hand over from (another file: a crossfade
        // to the file the old track plays is skipped).
        line.send(R"({"action":"loop","volume":0,"name":")" + fresh("co", i) + R"(","file":")" + old_clip + R"("})");
        line.reply();
      },
      [&](int i) {
        return R"({"action":"crossfade","duration":0,"loop":false,"from":")" + fresh("co", i) + R"(","to":")" +
               fresh("cb", i) + R"(","to_file":")" + clip + R"("})";
      });
  const Stats music_main_ms = measure(line, mon, kPlays, "music", nothing, [&](int i) {
    return R"({"action":"music","loop":false,"name":")" + fresh("mm", i) + R"(","main":")" + clip + R"("})";
  });
  const Stats music_intro_ms = measure(line, mon, kPlays, "music", nothing, [&](int i) {
    return R"({"action":"music","loop":false,"name":")" + fresh("mi", i) + R"(","intro":")" + clip +
           R"(","main":")" + clip + R"("})";
  });
  for (int i = 0; i < kPlays; ++i) {
    if (!wait_silence(mon)) break;
    mon.arm();
    const auto t0 = Clock::now();
    const pid_t p = spawn({"pactl", "play-sample", "velmora_latency"});
    for (int k = 0; k < 400 && !mon.hit(); ++k) std::this_thread::sleep_for(1ms);
    if (auto h = mon.hit()) pactl_ms.ms.push_back(std::chrono::duration<double, std::milli>(*h - t0).count());
    if (p > 0) waitpid(p, nullptr, 0);
  }
  const double device_ms = 4.0 * 256.0 / 48.0;
  std::printf("command-to-sound latency, 50 ms cached clip, %d plays each (monitor read with 5 ms latency)\n",
              kPlays);
  engine_ms.print("velmora play (socket request)");
  Stats net = engine_ms;
  for (double& v : net.ms) v -= device_ms;
  char label[64];
  std::snprintf(label, sizeof label, "velmora minus device buffer %.1f ms", device_ms);
  net.print(label);
  crossfade_new_ms.print("velmora crossfade 0 s, no old track");
  crossfade_old_ms.print("velmora crossfade 0 s from an old track");
  music_main_ms.print("velmora music, main only");
  music_intro_ms.print("velmora music, with an intro");
  pactl_ms.print("pactl play-sample (process start)");
  std::printf("target: at most one output period (5.3 ms) plus 5 ms after the device delay\n");
  run({"pactl", "remove-sample", "velmora_latency"});
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

// Command-to-sound latency of a cached clip: the time from writing a "play"
// request on the engine's socket to the first non-silent sample arriving
// from the null sink's monitor, over 50 plays with the sink kept running,
// printed next to `pactl play-sample` of the same clip measured the same
// way in the same run.
//
// Needs a PulseAudio server with the null sink "out" (scripts/pulse.sh); the
// engine binary is taken from VELMORA_ENGINE_BIN or the build folder.
//
// The monitor is read raw through parec with a 5 ms latency request; every
// block is time-stamped on arrival, so both figures include the monitor's
// own delay. The engine's figure is whole: its output buffer is in it.
//
// The engine's ALSA configuration is its own: the PulseAudio plugin as the
// default device with handle_underrun on, so that a stream the server found
// empty reaches the device layer as an underrun (which it counts) instead of
// passing unseen.
//
// The plays are measured twice: with the engine otherwise idle, and with 64
// looping tracks playing far below the detection threshold. The engine runs
// with VELMORA_UNDERRUN_LOG=1, and the underruns its output counted over the
// whole run (64 tracks held for VELMORA_LATENCY_HOLD_S seconds, default 20,
// included) are printed at the end.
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

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, bool quiet = true, const char* err_path = nullptr) {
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
      std::printf("%-34s no samples\n", what);
      return;
    }
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))]; };
    std::printf("%-34s n=%2zu  min %6.2f  median %6.2f  p90 %6.2f  max %6.2f ms\n", what, v.size(), v.front(),
                at(0.5), at(0.9), v.back());
  }
};

// The last count the engine reported on standard error (0 when none).
long underruns_reported(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  long last = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    long n = 0;
    if (std::sscanf(line, "audio output: %ld underruns so far", &n) == 1) last = n;
  }
  std::fclose(f);
  return last;
}

bool wait_silence(MonitorReader& mon) {
  // The sink is quiet when no loud block arrives for 150 ms.
  for (int tries = 0; tries < 40; ++tries) {
    mon.arm();
    std::this_thread::sleep_for(150ms);
    if (!mon.hit()) return true;
  }
  return false;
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
  const std::string engine_err = dir + "/engine.err";
  setenv("VELMORA_ENGINE_SOCK", sock.c_str(), 1);
  setenv("VELMORA_UNDERRUN_LOG", "1", 1);
  {
    const std::string conf = dir + "/asound.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    if (f) {
      std::fputs("</usr/share/alsa/alsa.conf>\npcm.!default { type pulse handle_underrun true }\n"
                 "ctl.!default { type pulse }\n",
                 f);
      std::fclose(f);
      setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }
  }
  const pid_t engine = spawn({engine_bin, dir}, -1, true, engine_err.c_str());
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
  auto engine_plays = [&](Stats& st) {
    for (int i = 0; i < kPlays; ++i) {
      if (!wait_silence(mon)) break;
      mon.arm();
      const auto t0 = Clock::now();
      line.send(R"({"action":"play","name":"b","file":")" + clip + R"(","replace":true})");
      const std::string r = line.reply();
      if (r.rfind("OK: ", 0) != 0) {
        std::printf("bench_latency: play failed: %s\n", r.c_str());
        break;
      }
      for (int k = 0; k < 400 && !mon.hit(); ++k) std::this_thread::sleep_for(1ms);
      if (auto h = mon.hit()) st.ms.push_back(std::chrono::duration<double, std::milli>(*h - t0).count());
    }
  };
  auto pactl_plays = [&](Stats& st) {
    for (int i = 0; i < kPlays; ++i) {
      if (!wait_silence(mon)) break;
      mon.arm();
      const auto t0 = Clock::now();
      const pid_t p = spawn({"pactl", "play-sample", "velmora_latency"});
      for (int k = 0; k < 400 && !mon.hit(); ++k) std::this_thread::sleep_for(1ms);
      if (auto h = mon.hit()) st.ms.push_back(std::chrono::duration<double, std::milli>(*h - t0).count());
      if (p > 0) waitpid(p, nullptr, 0);
    }
  };
  // Underruns counted so far, once the engine has had time to report them.
  std::vector<std::pair<std::string, long>> phases;
  auto phase_done = [&](const char* what) {
    std::this_thread::sleep_for(1200ms);
    phases.emplace_back(what, underruns_reported(engine_err));
  };
  phase_done("start-up and warm-up");
  Stats engine_ms, pactl_ms, engine_busy_ms;
  engine_plays(engine_ms);
  phase_done("velmora plays");
  pactl_plays(pactl_ms);
  phase_done("pactl plays");

  // 64 looping tracks, together far below the threshold (64 x 0.5 x 1e-4).
  constexpr int kTracks = 64;
  for (int i = 0; i < kTracks; ++i) {
    line.send(R"({"action":"play","name":"bed)" + std::to_string(i) + R"(","file":")" + clip +
              R"(","loop":true,"volume":0.0001})");
    line.reply();
  }
  const char* hold_env = std::getenv("VELMORA_LATENCY_HOLD_S");
  const int hold_s = hold_env ? std::atoi(hold_env) : 20;
  std::this_thread::sleep_for(std::chrono::seconds(hold_s > 0 ? hold_s : 0));
  phase_done("64 tracks started and held");
  engine_plays(engine_busy_ms);
  phase_done("velmora plays beside 64 tracks");
  for (int i = 0; i < kTracks; ++i) {
    line.send(R"({"action":"stop","name":"bed)" + std::to_string(i) + R"("})");
    line.reply();
  }
  std::this_thread::sleep_for(1500ms);  // the engine reports once a second

  std::printf("command-to-sound latency, 50 ms cached clip, %d plays each (monitor read with 5 ms latency)\n",
              kPlays);
  engine_ms.print("velmora play (socket request)");
  pactl_ms.print("pactl play-sample (process start)");
  char label[80];
  std::snprintf(label, sizeof label, "velmora play, %d tracks playing", kTracks);
  engine_busy_ms.print(label);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  if (!engine_ms.ms.empty() && !pactl_ms.ms.empty())
    std::printf("median ratio velmora / pactl: %.2f (target: at most 1)\n", median(engine_ms.ms) / median(pactl_ms.ms));
  const long xruns = underruns_reported(engine_err);
  for (const auto& [what, n] : phases) std::printf("  underruns counted after %s: %ld\n", what.c_str(), n);
  std::printf("output underruns over the run (%d s with %d tracks included): %ld (target: 0)\n", hold_s, kTracks,
              xruns);
  run({"pactl", "remove-sample", "velmora_latency"});
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

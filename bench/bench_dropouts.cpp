// Dropouts under CPU load: a looping tone recorded from the null sink's
// monitor at 0, 100 and 200 % CPU load (one or two busy-loop processes per
// processor, at normal priority), for the engine's default output settings
// and for other settings, beside the peers `paplay` and `aplay` (the
// engine's default buffer) playing a tone file of the same length. Per run
// it prints the silent stretches longer than 5 ms between the first and the
// last sound and their total length, the underruns the engine counted
// (`status`), and for the engine the command-to-sound time of short clips
// played over the tone every 1.5 s: from writing the "play" request to the
// clip's first sample in the recording, whose blocks are time-stamped as
// they arrive from the monitor (the monitor's own few milliseconds are in
// the figure).
//
// Needs a PulseAudio server with the null sink "out" (scripts/pulse.sh); the
// engine binary is VELMORA_ENGINE_BIN or the one in the build folder.
// VELMORA_DROPOUT_SECONDS sets the length of a run (default 60),
// VELMORA_DROPOUT_LOADS the loads in percent (default "0,100,200") and
// VELMORA_DROPOUT_SETTINGS the engine's settings as period x periods, "n"
// for normal priority (default "256x4,256x4n,128x4,512x4").
#include <sys/prctl.h>

#include <regex>

#include "base/wav_writer.hpp"
#include "monitor_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora_bench;

constexpr int kRate = 48000;

// Busy loops, ended by pid (and by the kernel should this process die).
class BusyLoops {
 public:
  explicit BusyLoops(unsigned n) {
    const pid_t parent = getpid();
    for (unsigned i = 0; i < n; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (p > 0) pids_.push_back(p);
    }
  }
  ~BusyLoops() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// The whole monitor, read raw, each block's arrival time-stamped.
class Recording {
 public:
  bool start() {
    pid_ = spawn_monitor_pipe(10, &fd_);
    if (pid_ < 0) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~Recording() { stop(); }
  std::size_t frames() {
    std::lock_guard lk(mu_);
    return left_.size();
  }
  // The left channel and, per block, (frames before its end, arrival time).
  std::vector<float> left_;
  std::vector<std::pair<std::size_t, Clock::time_point>> marks_;

  // The instant the frame at `index` arrived, from its block's time-stamp.
  Clock::time_point instant_of(std::size_t index) const {
    auto it = std::lower_bound(marks_.begin(), marks_.end(), index + 1,
                               [](const auto& m, std::size_t v) { return m.first < v; });
    if (it == marks_.end()) return marks_.empty() ? Clock::time_point{} : marks_.back().second;
    const auto frames_after = static_cast<long>(it->first - index - 1);
    return it->second - std::chrono::microseconds(frames_after * 1000000L / kRate);
  }
  // The first frame at or after the block that arrived at `from` whose
  // magnitude exceeds `level`.
  std::optional<std::size_t> first_above(Clock::time_point from, float level) const {
    std::size_t start = 0;
    for (const auto& m : marks_) {
      if (m.second >= from) break;
      start = m.first;
    }
    for (std::size_t i = start; i < left_.size(); ++i)
      if (std::fabs(left_[i]) > level) return i;
    return std::nullopt;
  }

 private:
  void loop() {
    std::vector<float> buf(2048);
    std::size_t carry = 0;  // bytes of a partial sample frame
    for (;;) {
      const ssize_t r = read(fd_, reinterpret_cast<char*>(buf.data()) + carry, buf.size() * 4 - carry);
      if (r <= 0) return;
      const auto now = Clock::now();
      const std::size_t bytes = carry + static_cast<std::size_t>(r);
      const std::size_t frames = bytes / 8;
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < frames; ++i) left_.push_back(buf[2 * i]);
      marks_.emplace_back(left_.size(), now);
      carry = bytes - frames * 8;
      if (carry) std::memmove(buf.data(), reinterpret_cast<char*>(buf.data()) + frames * 8, carry);
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
};

struct Gaps {
  int count = 0;
  double total_ms = 0, longest_ms = 0;
};

Gaps gaps_in(const std::vector<float>& x) {
  Gaps g;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= 0.01f) continue;
    if (last && i - *last - 1 > static_cast<std::size_t>(0.005 * kRate)) {
      const double ms = static_cast<double>(i - *last - 1) * 1000.0 / kRate;
      ++g.count;
      g.total_ms += ms;
      g.longest_ms = std::max(g.longest_ms, ms);
    }
    last = i;
  }
  return g;
}

void write_wav_tone(const std::string& path, double seconds, float amp) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::vector<float> s(static_cast<std::size_t>(frames) * 2);
  for (std::uint32_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] = amp * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / kRate));
  if (auto r = velmora::write_float_wav(path, s.data(), frames, kRate); !r) {
    std::fprintf(stderr, "bench_dropouts: %s\n", r.error().c_str());
    std::exit(1);
  }
}

struct EngineSetting {
  std::string label;
  std::string period, periods;
  bool realtime = true;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void print_row(const char* who, int load, const Gaps& g, const std::string& underruns, const Stats* heard) {
  std::printf("%-30s load %3d%%  gaps>5ms %4d  total %8.1f ms  longest %7.1f ms  underruns %5s", who, load, g.count,
              g.total_ms, g.longest_ms, underruns.c_str());
  if (heard && !heard->ms.empty())
    std::printf("  heard median %5.1f p95 %5.1f ms (n=%zu)", heard->percentile(0.5), heard->percentile(0.95),
                heard->ms.size());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::string bin = engine_binary();
  if (bin.empty()) {
    std::fprintf(stderr, "no engine binary (set VELMORA_ENGINE_BIN)\n");
    return 1;
  }
  const char* secs_env = std::getenv("VELMORA_DROPOUT_SECONDS");
  const double seconds = secs_env && std::atof(secs_env) > 0 ? std::atof(secs_env) : 60.0;
  const velmora::test::TempDir tmp("velmora-dropouts");
  const std::string dir = tmp.path();
  const std::string loop_tone = dir + "/loop.wav", long_tone = dir + "/long.wav", clip = dir + "/clip.wav";
  write_wav_tone(loop_tone, 1.0, 0.1f);
  write_wav_tone(long_tone, seconds, 0.1f);
  write_clip(clip);
  const unsigned n = processors();
  std::printf("%u processors, %.0f s per run\n", n, seconds);

  std::vector<EngineSetting> settings;
  const char* settings_env = std::getenv("VELMORA_DROPOUT_SETTINGS");
  for (const std::string& item : split(settings_env ? settings_env : "256x4,256x4n,128x4,512x4")) {
    EngineSetting s;
    const auto x = item.find('x');
    if (x == std::string::npos) continue;
    s.period = item.substr(0, x);
    s.periods = item.substr(x + 1);
    if (!s.periods.empty() && s.periods.back() == 'n') {
      s.realtime = false;
      s.periods.pop_back();
    }
    s.label = "velmora " + s.period + " x " + s.periods + (s.realtime ? "" : " normal prio");
    settings.push_back(s);
  }
  std::vector<int> loads;
  const char* loads_env = std::getenv("VELMORA_DROPOUT_LOADS");
  for (const std::string& l : split(loads_env ? loads_env : "0,100,200")) loads.push_back(std::atoi(l.c_str()));
  const std::regex underruns_re(R"( underruns=(\d+)$)");

  for (int load : loads) {
    for (const auto& setting : settings) {
      setenv("VELMORA_OUTPUT_PERIOD_FRAMES", setting.period.c_str(), 1);
      setenv("VELMORA_OUTPUT_PERIODS", setting.periods.c_str(), 1);
      setenv("VELMORA_REALTIME", setting.realtime ? "1" : "0", 1);
      const std::string sock = dir + "/e.sock";
      std::filesystem::remove(sock);
      const pid_t engine = start_engine(bin, dir, sock);
      if (engine < 0) return 1;
      std::this_thread::sleep_for(300ms);
      Recording rec;
      rec.start();
      Stats heard;
      std::string underruns = "?";
      {
        auto line = LineClient::connect_unix(sock, 5s);
        if (!line) {
          std::printf("bench_dropouts: the engine did not start\n");
          kill(engine, SIGKILL);
          return 1;
        }
        line->request(R"({"action":"loop","name":"tone","file":")" + loop_tone + R"("})");
        for (int i = 0; i < 200 && rec.frames() < static_cast<std::size_t>(kRate); ++i)
          std::this_thread::sleep_for(20ms);
        BusyLoops busy(n * static_cast<unsigned>(load) / 100);
        const auto start = Clock::now();
        std::vector<Clock::time_point> sent;
        int shot = 0;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
          std::this_thread::sleep_for(1500ms);
          const auto at = Clock::now();
          line->request(R"({"action":"play","name":"shot)" + std::to_string(shot++) + R"(","file":")" + clip + R"("})");
          sent.push_back(at);
        }
        std::this_thread::sleep_for(300ms);
        const std::string status = line->request(R"({"action":"status"})").value_or("");
        std::smatch m;
        if (std::regex_search(status, m, underruns_re)) underruns = m[1];
        rec.stop();
        for (const auto& at : sent) {
          // The tone peaks at 0.1; a clip at 0.5 lifts it far above.
          if (auto i = rec.first_above(at - 20ms, 0.3f)) {
            const double ms = std::chrono::duration<double, std::milli>(rec.instant_of(*i) - at).count();
            if (ms > -5 && ms < 1000) heard.ms.push_back(ms);
          }
        }
      }
      kill(engine, SIGTERM);
      waitpid(engine, nullptr, 0);
      print_row(setting.label.c_str(), load, gaps_in(rec.left_), underruns, &heard);
    }
    for (const char* v : {"VELMORA_REALTIME", "VELMORA_OUTPUT_PERIOD_FRAMES", "VELMORA_OUTPUT_PERIODS"}) unsetenv(v);

    struct Peer {
      const char* label;
      std::vector<std::string> args;
    };
    const std::vector<Peer> peers = {
        {"paplay", {"paplay", long_tone}},
        {"aplay 256 x 4", {"aplay", "-q", "-D", "default", "--period-size=256", "--buffer-size=1024", long_tone}},
    };
    for (const auto& peer : peers) {
      Recording rec;
      rec.start();
      std::this_thread::sleep_for(300ms);
      BusyLoops busy(n * static_cast<unsigned>(load) / 100);
      const pid_t p = spawn(peer.args);
      if (p > 0) waitpid(p, nullptr, 0);
      std::this_thread::sleep_for(300ms);
      rec.stop();
      print_row(peer.label, load, gaps_in(rec.left_), "-", nullptr);
    }
  }
  return 0;
}

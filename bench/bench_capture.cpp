// Recording the sound server's default input (the private daemon's 440 Hz
// sine source) through the engine for 60 s in f32, once without and once
// with the live monitor, each beside `parecord` recording the same source
// for the same time. Prints per run the frames in the file (a 60 s limit at
// 48 kHz: 2,880,000 expected), the discontinuities against the sine, the
// overruns the capture stream reported, and the CPU share of the engine
// (less its share while idle, measured first) beside parecord's.
//
// Needs a PulseAudio server with a sine source as the default input
// (scripts/pulse.sh); the engine binary is taken from VELMORA_ENGINE_BIN or
// the build folder. `--seconds N` shortens the runs. Target: no dropped
// frames.
#include <fstream>
#include <iterator>
#include <map>

#include "monitor_support.hpp"
#include "support/temp_dir.hpp"

using namespace velmora_bench;

namespace {

// User plus system CPU seconds of a process (or, with a task path, one of
// its threads) so far.
double cpu_seconds_at(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double cpu_seconds(pid_t pid) { return cpu_seconds_at("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each thread of a process.
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out[t.path().filename().string()] = cpu_seconds_at(t.path().string() + "/stat");
  return out;
}

// Left channel of a 32-bit float WAV file (plain or extensible) and its frames.
std::vector<float> read_float_left(const std::string& path, std::size_t& frames) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  frames = 0;
  // Find the data chunk.
  std::size_t at = 12;
  std::uint16_t channels = 2;
  while (at + 8 <= b.size()) {
    std::uint32_t len;
    std::memcpy(&len, b.data() + at + 4, 4);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) std::memcpy(&channels, b.data() + at + 10, 2);
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(len == 0 || len == 0xFFFFFFFF ? b.size() : len, b.size() - at - 8);
      std::vector<float> left;
      frames = n / 4 / channels;
      left.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) std::memcpy(&left[i], b.data() + at + 8 + i * 4 * channels, 4);
      return left;
    }
    at += 8 + len + (len & 1);
  }
  return {};
}

// Samples where the sine's recurrence x[n] = 2 cos(w) x[n-1] - x[n-2] breaks
// by more than 0.02 (a lost, doubled or zeroed stretch), skipping the first
// 0.1 s, where the stream may still start.
std::size_t discontinuities(const std::vector<float>& x, double freq) {
  const double k = 2 * std::cos(2 * M_PI * freq / 48000.0);
  std::size_t n = 0;
  for (std::size_t i = 4800; i < x.size(); ++i)
    if (std::fabs(x[i] - (k * x[i - 1] - x[i - 2])) > 0.02) ++n;
  return n;
}

std::size_t count_lines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  const std::string engine_bin = engine_binary();
  if (engine_bin.empty()) {
    std::printf("bench_capture: set VELMORA_ENGINE_BIN to the engine program\n");
    return 1;
  }
  const velmora::test::TempDir tmp("velmora-bench-capture");
  const std::string dir = tmp.path();
  const std::string sock = dir + "/engine.sock";
  const std::string err_path = dir + "/engine.err";
  setenv("VELMORA_ENGINE_SOCK", sock.c_str(), 1);
  const pid_t engine = spawn({engine_bin, dir}, -1, true, err_path.c_str());
  for (int i = 0; engine > 0 && i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  auto line = LineClient::connect_unix(sock);
  if (engine < 0 || !line) {
    std::printf("bench_capture: the engine did not start\n");
    if (engine > 0) kill(engine, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const double idle0 = cpu_seconds(engine);
  std::this_thread::sleep_for(5s);
  const double idle_share = (cpu_seconds(engine) - idle0) / 5.0;
  std::printf("bench_capture: %d s per run; engine idle CPU %.2f%% of one core\n", seconds, 100 * idle_share);

  int failures = 0;
  for (const bool monitor : {false, true}) {
    const std::string file = dir + (monitor ? "/monitored.wav" : "/plain.wav");
    const std::string peer = dir + (monitor ? "/parecord_m.wav" : "/parecord.wav");
    const std::size_t overruns0 = count_lines(err_path, "overrun");
    const pid_t rec =
        spawn({"parecord", "--file-format=wav", "--format=float32le", "--rate=48000", "--channels=2", peer});
    const double rec0 = rec > 0 ? cpu_seconds(rec) : 0;
    const double eng0 = cpu_seconds(engine);
    const auto before = thread_cpu(engine);
    const auto t0 = Clock::now();
    const std::string started = line->request(R"({"action":"input_start","name":"bench","file":")" + file +
                                              R"(","input_format":"f32","duration":)" + std::to_string(seconds) +
                                              (monitor ? R"(,"monitor_gain":0.5})" : "}"))
                                    .value_or("");
    if (started.rfind("OK: ", 0) != 0) {
      std::printf("bench_capture: %s\n", started.c_str());
      ++failures;
      if (rec > 0) kill(rec, SIGKILL);
      continue;
    }
    // CPU figures a little before the limit ends the recording's threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 500));
    const double eng1 = cpu_seconds(engine);
    // The threads the recording brought (capture, its sound-server client,
    // the file writer): those that were not there before it started.
    double own = 0;
    for (const auto& [tid, secs] : thread_cpu(engine))
      if (!before.count(tid)) own += secs;
    const double rec1 = rec > 0 ? cpu_seconds(rec) : 0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1s);
    const std::string stopped = line->request(R"({"action":"input_stop","name":"bench"})").value_or("");
    if (rec > 0) {
      kill(rec, SIGINT);
      waitpid(rec, nullptr, 0);
    }
    std::size_t frames = 0;
    const auto left = read_float_left(file, frames);
    std::size_t peer_frames = 0;
    const auto peer_left = read_float_left(peer, peer_frames);
    const std::size_t overruns = count_lines(err_path, "overrun") - overruns0;
    const double share = (eng1 - eng0) / wall - idle_share;
    const double peer_share = (rec1 - rec0) / wall;
    std::printf("%-16s frames %zu (expected %d)  discontinuities %zu  overruns %zu\n",
                monitor ? "f32 + monitor" : "f32", frames, 48000 * seconds, discontinuities(left, 440), overruns);
    std::printf(
        "%-16s CPU of one core: recording threads %.2f%%, whole engine above idle %.2f%%; parecord %.2f%% "
        "(%zu frames, %zu discontinuities)\n",
        "", 100 * own / wall, 100 * share, 100 * peer_share, peer_frames, discontinuities(peer_left, 440));
    std::printf("%-16s %s\n", "", stopped.c_str());
    if (frames != static_cast<std::size_t>(48000) * seconds || discontinuities(left, 440) != 0) ++failures;
  }
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  return failures == 0 ? 0 : 1;
}

// Rapid-fire timing on the null sink's monitor: the engine firing a 5 ms
// click every 50 ms for 60 s, then the same rhythm from a shell loop of
// `pactl play-sample` with `sleep 0.05` between calls, both recorded raw
// from the monitor in one run. Onsets are timed in recorded frames (never
// by the clock of this program). Printed per peer: the inter-onset error
// p50 / p99 / max in ms, the drift (last onset - first - 1199 x 50 ms) and
// the missing and extra onsets; for the engine also its CPU time (user plus
// system) per shot, for the click and for a 4 s clip fired the same way.
//
// Needs a PulseAudio server with the null sink "out" (scripts/pulse.sh); the
// engine binary is taken from VELMORA_ENGINE_BIN or the build folder.
// Arguments: [seconds] (60 by default).
#include <fcntl.h>

#include <fstream>
#include <iterator>

#include "base/wav_writer.hpp"
#include "monitor_support.hpp"
#include "support/temp_dir.hpp"

using namespace velmora_bench;

namespace {

constexpr double kRate = 48000.0;
constexpr double kInterval = 0.05;

void write_wav(const std::string& path, const std::vector<float>& stereo) {
  (void)velmora::write_float_wav(path, stereo.data(), stereo.size() / 2, 48000);
}

// Records the monitor raw into a file while it lives.
class Recording {
 public:
  explicit Recording(const std::string& path) : path_(path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char* dev = std::getenv("VELMORA_PULSE_MONITOR");
    pid_ = spawn({"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=10",
                  std::string("--device=") + (dev && *dev ? dev : "out.monitor")},
                 fd);
    close(fd);
  }
  ~Recording() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::vector<float> samples() {
    stop();
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> s(bytes.size() / sizeof(float));
    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
    return s;
  }
  bool ok() const { return pid_ > 0; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Onset frames: a sample above the threshold after 20 ms below it.
std::vector<std::size_t> onsets(const std::vector<float>& stereo, double threshold = 0.05) {
  std::vector<std::size_t> out;
  std::size_t quiet = 960;
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    const bool loud = std::fabs(stereo[2 * i]) > threshold || std::fabs(stereo[2 * i + 1]) > threshold;
    if (!loud) {
      ++quiet;
      continue;
    }
    if (quiet >= 960) out.push_back(i);
    quiet = 0;
  }
  return out;
}

void report(const char* who, const std::vector<std::size_t>& on, std::size_t expected) {
  if (on.size() < 2) {
    std::printf("%-8s %zu onsets: nothing to measure\n", who, on.size());
    return;
  }
  Stats err;
  std::size_t missing = 0, extra = 0;
  double steady_drift_ms = 0.0;  // the signed errors of the gaps within 1 ms of the grid
  for (std::size_t i = 1; i < on.size(); ++i) {
    const double gap = (static_cast<double>(on[i]) - on[i - 1]) / kRate;
    const long beats = std::lround(gap / kInterval);
    if (beats == 0) {
      ++extra;
      continue;
    }
    if (beats > 1) missing += static_cast<std::size_t>(beats - 1);
    err.ms.push_back(std::fabs(gap - beats * kInterval) * 1000.0);
    if (err.ms.back() < 1.0) steady_drift_ms += (gap - beats * kInterval) * 1000.0;
    if (std::getenv("VELMORA_BENCH_VERBOSE") && err.ms.back() > 0.5)
      std::printf("  %s gap %zu: %+.3f ms\n", who, i, (gap - beats * kInterval) * 1000.0);
  }
  const double span = (static_cast<double>(on.back()) - on.front()) / kRate;
  const double drift_ms = (span - (expected - 1) * kInterval) * 1000.0;
  std::vector<double> v = err.ms;
  std::sort(v.begin(), v.end());
  std::printf(
      "%-8s onsets %zu of %zu (missing %zu, extra %zu)  inter-onset error p50 %.3f  p99 %.3f  max %.3f ms"
      "  drift %+.3f ms (%+.3f ms over the gaps within 1 ms of the grid)\n",
      who, on.size(), expected, missing, extra, err.percentile(0.5), err.percentile(0.99), v.empty() ? 0.0 : v.back(),
      drift_ms, steady_drift_ms);
}

// User plus system time of a process in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t i = close + 2; i < text.size(); ++i) {
    if (text[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(text[i]);
    }
  }
  if (fields.size() < 13) return 0.0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 60.0;
  const std::size_t shots = static_cast<std::size_t>(std::lround(seconds / kInterval));
  const std::string bin = engine_binary();
  if (bin.empty()) {
    std::printf("bench_rapid: set VELMORA_ENGINE_BIN to the engine program\n");
    return 0;
  }
  if (run({"pactl", "info"}) != 0) {
    std::printf("bench_rapid: no PulseAudio server reachable (source scripts/pulse.sh first)\n");
    return 0;
  }
  const velmora::test::TempDir tmp("velmora-rapid");
  const std::string dir = tmp.path();
  const std::string click = dir + "/click.wav", long_clip = dir + "/long.wav", quiet = dir + "/quiet.wav";
  write_wav(click, std::vector<float>(2 * 240, 0.5f));
  {
    std::vector<float> s(2 * 48000 * 4);
    for (std::size_t i = 0; i < s.size() / 2; ++i)
      s[2 * i] = s[2 * i + 1] = 0.3f * std::sin(2 * M_PI * 440 * i / kRate);
    write_wav(long_clip, s);
    write_wav(quiet, std::vector<float>(2 * 48000, 0.0f));
  }
  const std::string sock = dir + "/engine.sock", engine_err = dir + "/engine.err";
  // As bench_latency does: the PulseAudio plugin with handle_underrun on, so
  // that a stream the server found empty reaches the engine as an underrun,
  // which it reports on standard error.
  {
    const std::string conf = dir + "/asound.conf";
    if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
      std::fputs(
          "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse handle_underrun true }\n"
          "ctl.!default { type pulse }\n",
          f);
      std::fclose(f);
      setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }
  }
  setenv("VELMORA_UNDERRUN_LOG", "1", 1);
  setenv("VELMORA_ENGINE_SOCK", sock.c_str(), 1);
  const pid_t engine = spawn({bin, dir}, -1, true, engine_err.c_str());
  for (int i = 0; engine > 0 && i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  // The engine's underrun count so far (from its last report line).
  auto underruns = [&]() -> long {
    std::ifstream in(engine_err);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
      const auto at = line.find("audio output: ");
      if (at != std::string::npos) n = std::atol(line.c_str() + at + 14);
    }
    return n;
  };
  auto line = LineClient::connect_unix(sock);
  if (engine < 0 || !line) {
    std::printf("bench_rapid: the engine did not start\n");
    if (engine > 0) kill(engine, SIGKILL);
    return 1;
  }
  MonitorReader mon;
  if (!mon.start()) {
    std::printf("bench_rapid: parec could not start\n");
    kill(engine, SIGKILL);
    return 1;
  }
  keep_sink_running(*line, mon, R"({"action":"loop","name":"warm","file":")" + quiet + R"("})");
  std::printf("bench_rapid: %zu shots every %.0f ms per peer (%.0f s each)\n", shots, kInterval * 1000, seconds);

  // The engine's own cost while it only keeps the output running, so that
  // the per-shot figures can leave it out.
  double idle_rate = 0.0;
  {
    const double cpu0 = cpu_seconds(engine);
    std::this_thread::sleep_for(5s);
    idle_rate = (cpu_seconds(engine) - cpu0) / 5.0;
  }
  // The engine.
  double click_cpu = 0.0;
  const double click_span = seconds + 0.7 + 1.1;
  {
    Recording rec(dir + "/engine.raw");
    std::this_thread::sleep_for(300ms);
    const double cpu0 = cpu_seconds(engine);
    char req[512];
    std::snprintf(req, sizeof req,
                  R"({"action":"rapid","name":"clicks","repeat_delay":%.3f,"play_duration":%.3f,"file":"%s"})",
                  kInterval, (static_cast<double>(shots) - 0.5) * kInterval, click.c_str());
    const long underruns0 = underruns();
    const std::string reply = line->request(req).value_or("");
    if (reply.rfind("OK", 0) != 0) std::printf("bench_rapid: %s\n", reply.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(click_span * 1000)));
    click_cpu = cpu_seconds(engine) - cpu0;
    report("engine", onsets(rec.samples()), shots);
    std::printf("engine output underruns while firing: %ld (each shifts everything after it on the monitor)\n",
                underruns() - underruns0);
  }
  // CPU with a 4 s clip: about 80 shots sound at once.
  double long_cpu = 0.0;
  const std::size_t long_shots = 200;
  const double long_span = long_shots * kInterval + 4.5;
  {
    const double cpu0 = cpu_seconds(engine);
    char req[512];
    std::snprintf(req, sizeof req,
                  R"({"action":"rapid","name":"long","repeat_delay":%.3f,"play_duration":%.3f,"file":"%s"})", kInterval,
                  (static_cast<double>(long_shots) - 0.5) * kInterval, long_clip.c_str());
    line->request(req);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(long_span * 1000)));
    long_cpu = cpu_seconds(engine) - cpu0;
  }
  // The peer: a shell loop of pactl play-sample.
  {
    run({"pactl", "upload-sample", click, "velmora_rapid_click"});
    Recording rec(dir + "/pactl.raw");
    std::this_thread::sleep_for(300ms);
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(shots) +
                             " ]; do pactl play-sample velmora_rapid_click; sleep 0.05; i=$((i+1)); done";
    run({"sh", "-c", loop});
    std::this_thread::sleep_for(300ms);
    report("pactl", onsets(rec.samples()), shots);
    run({"pactl", "remove-sample", "velmora_rapid_click"});
  }
  auto per_shot_us = [&](double cpu, double span, std::size_t n) {
    return std::max(0.0, cpu - idle_rate * span) / static_cast<double>(n) * 1e6;
  };
  std::printf(
      "engine CPU per shot (user + system, idle output left out): click %.1f us (%zu shots), 4 s clip %.1f us"
      " (%zu shots, about %.0f sounding at once); idle output %.1f ms per s\n",
      per_shot_us(click_cpu, click_span, shots), shots, per_shot_us(long_cpu, long_span, long_shots), long_shots,
      4.0 / kInterval, idle_rate * 1e3);
  std::printf("engine CPU per shot with the idle output in: click %.1f us, 4 s clip %.1f us\n",
              click_cpu / static_cast<double>(shots) * 1e6, long_cpu / static_cast<double>(long_shots) * 1e6);
  std::printf("target: engine inter-onset p99 at most 1 ms, drift at most 1 ms over %.0f s\n", seconds);
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  return 0;
}

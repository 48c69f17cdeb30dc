// Command-to-sound latency of speech: the time from writing a "speak"
// request on the engine's socket to the first non-silent sample arriving
// from the null sink's monitor, over 50 ten-word utterances synthesized by a
// compiled fake `say` that answers at once (bench/fake_say), then the same
// 50 again from the utterance cache, then `play` of the same clip measured
// the same way in the same run. Prints p50 and p95 of each.
//
// Needs a PulseAudio server with the null sink "out" (scripts/pulse.sh); the
// engine binary is taken from VELMORA_ENGINE_BIN or the build folder.
// Targets: at most 60 ms uncached; cached at most 10 ms above `play`.
#include "monitor_support.hpp"
#include "support/temp_dir.hpp"

using namespace velmora_bench;

#ifndef VELMORA_FAKE_SAY_DIR
#define VELMORA_FAKE_SAY_DIR ""
#endif

namespace {

std::string utterance(int i) {
  static const char* const kWords[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                                       "foxtrot", "golf",  "hotel",   "india", "juliet"};
  std::string s = "utterance " + std::to_string(i);
  for (int w = 0; w < 8; ++w) s += std::string(" ") + kWords[(i + w) % 10];
  return s;  // ten words
}

// One request, then the time until the monitor hears it.
std::optional<double> measure(LineClient& line, MonitorReader& mon, const std::string& request) {
  if (!wait_silence(mon)) return std::nullopt;
  mon.arm();
  const auto t0 = Clock::now();
  const std::string r = line.request(request).value_or("");
  if (r.rfind("OK: ", 0) != 0) {
    std::printf("bench_speech: request failed: %s\n", r.c_str());
    return std::nullopt;
  }
  for (int k = 0; k < 1000 && !mon.hit(); ++k) std::this_thread::sleep_for(1ms);
  if (auto h = mon.hit()) return std::chrono::duration<double, std::milli>(*h - t0).count();
  return std::nullopt;
}

void print(const char* what, const Stats& s) {
  if (s.ms.empty()) {
    std::printf("%-32s no samples\n", what);
    return;
  }
  std::printf("%-32s n=%2zu  p50 %6.2f ms  p95 %6.2f ms\n", what, s.ms.size(), s.percentile(0.5), s.percentile(0.95));
}

}  // namespace

int main() {
  const std::string engine_bin = engine_binary();
  const std::string fake_dir = VELMORA_FAKE_SAY_DIR;
  if (engine_bin.empty() || fake_dir.empty()) {
    std::printf("bench_speech: set VELMORA_ENGINE_BIN to the engine program\n");
    return 0;
  }
  if (run({"pactl", "info"}) != 0) {
    std::printf("bench_speech: no PulseAudio server reachable (source scripts/pulse.sh first)\n");
    return 0;
  }
  const velmora::test::TempDir tmp("velmora-speechbench");
  const std::string dir = tmp.path();
  const std::string clip = dir + "/clip.wav";
  const std::string sock = dir + "/engine.sock";
  write_clip(clip);
  setenv("SPEECH_TMPDIR", dir.c_str(), 1);
  const char* path = std::getenv("PATH");
  setenv("PATH", (fake_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  const pid_t engine = start_engine(engine_bin, dir, sock);
  auto line = LineClient::connect_unix(sock);
  if (engine < 0 || !line) {
    std::printf("bench_speech: the engine did not start\n");
    if (engine > 0) kill(engine, SIGKILL);
    return 1;
  }
  MonitorReader mon;
  if (!mon.start()) {
    std::printf("bench_speech: parec could not start\n");
    kill(engine, SIGKILL);
    return 1;
  }
  keep_sink_running(*line, mon, R"({"action":"loop","name":"warm","file":")" + clip + R"(","volume":0.0})");

  // At most 16 clips stay cached: the cached round replays the last 16.
  constexpr int kUtterances = 50;
  Stats uncached, cached, play;
  for (int i = 0; i < kUtterances; ++i)
    if (auto ms = measure(*line, mon, R"({"action":"speak","name":"b","text":")" + utterance(i) + "\"}"))
      uncached.ms.push_back(*ms);
  for (int i = 0; i < kUtterances; ++i)
    if (auto ms = measure(*line, mon,
                          R"({"action":"speak","name":"b","text":")" + utterance(kUtterances - 16 + i % 16) + "\"}"))
      cached.ms.push_back(*ms);
  for (int i = 0; i < kUtterances; ++i)
    if (auto ms = measure(*line, mon, R"({"action":"play","name":"p","file":")" + clip + R"(","replace":true})"))
      play.ms.push_back(*ms);
  std::printf("speak-to-sound latency, 50 ms clip, %d requests each (monitor read with 5 ms latency)\n", kUtterances);
  print("speak, synthesized (fake say)", uncached);
  print("speak, from the cache", cached);
  print("play of the same clip", play);
  std::printf("targets: uncached p50 at most 60 ms; cached at most 10 ms above play\n");
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  return 0;
}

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
// own delay. The engine's device delay is its output buffer (4 periods of
// 256 frames at 48 kHz); the figure "minus device buffer" subtracts it.
#include "monitor_support.hpp"

using namespace velmora_bench;

int main() {
  const std::string engine_bin = engine_binary();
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
  const pid_t engine = start_engine(engine_bin, dir, sock);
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
  keep_sink_running(line, mon, R"({"action":"play","name":"warm","file":")" + clip + R"(","volume":0.0})");
  run({"pactl", "upload-sample", clip, "velmora_latency"});

  constexpr int kPlays = 50;
  Stats engine_ms, pactl_ms;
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
    if (auto h = mon.hit()) engine_ms.ms.push_back(std::chrono::duration<double, std::milli>(*h - t0).count());
  }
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
  pactl_ms.print("pactl play-sample (process start)");
  std::printf("target: at most one output period (5.3 ms) plus 5 ms after the device delay\n");
  run({"pactl", "remove-sample", "velmora_latency"});
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

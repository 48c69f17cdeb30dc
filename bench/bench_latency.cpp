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
// The seams of a "music" request with an intro, a main part and an outro
// (each a 50 ms clip at 0.5) are measured in frames on the recorded monitor:
// the silent frames between the last frame of one part and the first sound
// of the next, over 20 runs. Each part begins with its de-click fade-in,
// whose first frame is silent; it is not counted.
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora_bench;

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

// The silent gaps (frames exactly 0 on the left) between the first and the
// last sounding frame of a recording, in order.
std::vector<std::size_t> silent_gaps(const std::vector<float>& lr) {
  std::vector<std::size_t> gaps;
  const std::size_t frames = lr.size() / 2;
  std::size_t first = frames, last = 0;
  for (std::size_t f = 0; f < frames; ++f)
    if (std::fabs(lr[2 * f]) > 0.01f) {
      first = std::min(first, f);
      last = f;
    }
  std::size_t run = 0;
  for (std::size_t f = first; f <= last && f < frames; ++f) {
    if (lr[2 * f] == 0.0f) {
      ++run;
    } else if (run > 0) {
      gaps.push_back(run);
      run = 0;
    }
  }
  return gaps;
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
  const velmora::test::TempDir tmp("velmora-latency");
  const std::string dir = tmp.path();
  const std::string clip = dir + "/clip.wav";
  const std::string sock = dir + "/engine.sock";
  write_clip(clip);
  const std::string old_clip = dir + "/old.wav";
  std::filesystem::copy_file(clip, old_clip);
  const std::string engine_err = dir + "/engine.err";
  setenv("VELMORA_ENGINE_SOCK", sock.c_str(), 1);
  setenv("VELMORA_UNDERRUN_LOG", "1", 1);
  {
    const std::string conf = dir + "/asound.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    if (f) {
      std::fputs(
          "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse handle_underrun true }\n"
          "ctl.!default { type pulse }\n",
          f);
      std::fclose(f);
      setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }
  }
  const pid_t engine = spawn({engine_bin, dir}, -1, true, engine_err.c_str());
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  auto line = LineClient::connect_unix(sock);
  if (engine < 0 || !line) {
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
  line->request(R"({"action":"play","name":"warm","file":")" + clip + R"(","volume":0.0})");
  for (int i = 0; i < 100 && mon.frames() < 48000; ++i) std::this_thread::sleep_for(20ms);
  run({"pactl", "upload-sample", clip, "velmora_latency"});

  constexpr int kPlays = 50;
  // Starts `kPlays` sounds, one at a time from silence: `before(i)` prepares
  // start i (not timed), `request(i)` is the timed request line.
  auto engine_starts = [&](Stats& st, const char* action, const std::function<void(int)>& before,
                           const std::function<std::string(int)>& request) {
    for (int i = 0; i < kPlays; ++i) {
      before(i);
      if (!wait_silence(mon)) break;
      mon.arm();
      const auto t0 = Clock::now();
      const std::string r = line->request(request(i)).value_or("");
      if (r.rfind("OK", 0) != 0) {
        std::printf("bench_latency: %s failed: %s\n", action, r.c_str());
        break;
      }
      for (int k = 0; k < 400 && !mon.hit(); ++k) std::this_thread::sleep_for(1ms);
      if (auto h = mon.hit()) st.ms.push_back(std::chrono::duration<double, std::milli>(*h - t0).count());
    }
  };
  auto nothing = [](int) {};
  auto engine_plays = [&](Stats& st) {
    engine_starts(st, "play", nothing,
                  [&](int) { return R"({"action":"play","name":"b","file":")" + clip + R"(","replace":true})"; });
  };
  // The starters built on play, each under a fresh name.
  auto fresh = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };
  auto starter_runs = [&](Stats& cross_new, Stats& cross_old, Stats& music_main, Stats& music_intro) {
    engine_starts(cross_new, "crossfade", nothing, [&](int i) {
      return R"({"action":"crossfade","duration":0,"loop":false,"to":")" + fresh("cn", i) + R"(","to_file":")" + clip +
             R"("})";
    });
    engine_starts(
        cross_old, "crossfade",
        [&](int i) {
          // A silent old track to hand over from (another file: a crossfade
          // to the file the old track plays is skipped).
          line->request(R"({"action":"loop","volume":0,"name":")" + fresh("co", i) + R"(","file":")" + old_clip +
                        R"("})");
        },
        [&](int i) {
          return R"({"action":"crossfade","duration":0,"loop":false,"from":")" + fresh("co", i) + R"(","to":")" +
                 fresh("cb", i) + R"(","to_file":")" + clip + R"("})";
        });
    engine_starts(music_main, "music", nothing, [&](int i) {
      return R"({"action":"music","loop":false,"name":")" + fresh("mm", i) + R"(","main":")" + clip + R"("})";
    });
    engine_starts(music_intro, "music", nothing, [&](int i) {
      return R"({"action":"music","loop":false,"name":")" + fresh("mi", i) + R"(","intro":")" + clip + R"(","main":")" +
             clip + R"("})";
    });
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
  Stats crossfade_new_ms, crossfade_old_ms, music_main_ms, music_intro_ms;
  starter_runs(crossfade_new_ms, crossfade_old_ms, music_main_ms, music_intro_ms);
  phase_done("starter runs");

  // The music seams: intro to main, main to outro.
  Stats intro_seam, outro_seam;
  int seam_runs = 0, seams_missing = 0;
  for (int i = 0; i < 20; ++i) {
    if (!wait_silence(mon)) break;
    mon.start_capture();
    const std::string r =
        line->request(R"({"action":"music","loop":false,"name":")" + fresh("seam", i) + R"(","intro":")" + clip +
                      R"(","main":")" + clip + R"(","outro":")" + clip + R"("})")
            .value_or("");
    std::this_thread::sleep_for(600ms);
    const auto lr = mon.take_capture();
    if (r.rfind("OK", 0) != 0) {
      std::printf("bench_latency: music failed: %s\n", r.c_str());
      break;
    }
    ++seam_runs;
    // The first silent frame of each part's fade-in is its own, not a gap.
    const auto gaps = silent_gaps(lr);
    if (gaps.size() != 2) {
      ++seams_missing;
      continue;
    }
    intro_seam.ms.push_back(static_cast<double>(gaps[0] - 1));
    outro_seam.ms.push_back(static_cast<double>(gaps[1] - 1));
  }
  phase_done("music seams");

  // 64 looping tracks, together far below the threshold (64 x 0.5 x 1e-4).
  constexpr int kTracks = 64;
  for (int i = 0; i < kTracks; ++i) {
    line->request(R"({"action":"play","name":"bed)" + std::to_string(i) + R"(","file":")" + clip +
                  R"(","loop":true,"volume":0.0001})");
  }
  const char* hold_env = std::getenv("VELMORA_LATENCY_HOLD_S");
  const int hold_s = hold_env ? std::atoi(hold_env) : 20;
  std::this_thread::sleep_for(std::chrono::seconds(hold_s > 0 ? hold_s : 0));
  phase_done("64 tracks started and held");
  engine_plays(engine_busy_ms);
  phase_done("velmora plays beside 64 tracks");
  for (int i = 0; i < kTracks; ++i) {
    line->request(R"({"action":"stop","name":"bed)" + std::to_string(i) + R"("})");
  }
  std::this_thread::sleep_for(1500ms);  // the engine reports once a second

  std::printf("command-to-sound latency, 50 ms cached clip, %d plays each (monitor read with 5 ms latency)\n", kPlays);
  engine_ms.print("velmora play (socket request)");
  pactl_ms.print("pactl play-sample (process start)");
  crossfade_new_ms.print("velmora crossfade 0 s, no old track");
  crossfade_old_ms.print("velmora crossfade 0 s from old track");
  music_main_ms.print("velmora music, main only");
  music_intro_ms.print("velmora music, with an intro");
  std::printf(
      "music seams over %d runs, silent frames between the parts (target 0); runs without exactly two "
      "seams found: %d\n",
      seam_runs, seams_missing);
  auto frames_line = [](const char* what, const Stats& st) {
    if (st.ms.empty()) {
      std::printf("  %-18s no samples\n", what);
      return;
    }
    std::printf("  %-18s n=%2zu  min %4.0f  median %4.0f  max %4.0f frames\n", what, st.ms.size(), st.percentile(0.0),
                st.percentile(0.5), st.percentile(1.0));
  };
  frames_line("intro -> main", intro_seam);
  frames_line("main -> outro", outro_seam);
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
  return 0;
}

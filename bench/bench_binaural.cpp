// Binaural rendering cost: N moving sources through the default HRIR sphere
// at 48 kHz, frame by frame as a voice feeds its renderer, and beside it
// ffmpeg's sofalizer filter on the same measurements for the same length of
// audio.
//
//   bench_binaural [--sphere FILE] [--sofa FILE] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tracks/hrtf_renderer.hpp"
#include "engine/tracks/hrtf_voice.hpp"

extern char** environ;

namespace {

constexpr std::uint32_t kRate = 48000;
std::string g_sphere;
std::string g_sofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
std::shared_ptr<const velmora::HrtfFilterBank> g_bank;

void BM_BinauralVoices(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t F = velmora::kHrtfRenderFrames;
  std::vector<std::unique_ptr<velmora::HrtfVoiceState>> voices;
  for (std::size_t i = 0; i < n; ++i) voices.push_back(std::make_unique<velmora::HrtfVoiceState>(g_bank));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> mono(F), out(2 * F);
  for (float& x : mono) x = d(rng);
  double angle = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Every source moves on its own circle, a little every block.
    angle += 0.02;
    for (std::size_t v = 0; v < n; ++v) {
      const double a = angle + 0.37 * static_cast<double>(v);
      const velmora::Vec3 dir{static_cast<float>(std::sin(a)), static_cast<float>(0.3 * std::sin(0.5 * a)),
                              static_cast<float>(std::cos(a))};
      voices[v]->process(mono.data(), F, dir, 0.8f, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(n) * F;
  state.counters["ns_per_voice_frame"] = ns / frames;
  // How many such voices one core renders in real time at 48 kHz.
  state.counters["voices_per_core"] = 1e9 / (ns / frames * kRate);
}
BENCHMARK(BM_BinauralVoices)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// Seconds ffmpeg needs to render `seconds` of mono noise through sofalizer,
// or a negative value when it could not run.
double time_ffmpeg(double seconds) {
  const std::string src = "anoisesrc=d=" + std::to_string(seconds) + ":r=" + std::to_string(kRate) + ":c=white";
  const std::string af = "sofalizer=sofa=" + g_sofa + ":type=freq";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "lavfi",
                                   "-i", src, "-af", af, "-f", "null", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Ours, single voice, for the same length of audio.
double time_ours(double seconds) {
  constexpr std::size_t F = velmora::kHrtfRenderFrames;
  velmora::HrtfVoiceState voice(g_bank);
  std::vector<float> mono(F, 0.1f), out(2 * F);
  const std::size_t blocks = static_cast<std::size_t>(seconds * kRate / F);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < blocks; ++b) {
    const double a = 0.02 * static_cast<double>(b);
    voice.process(mono.data(), F, {static_cast<float>(std::sin(a)), 0.0f, static_cast<float>(std::cos(a))}, 1.0f,
                  out.data());
  }
  benchmark::DoNotOptimize(out.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--sphere") == 0) {
      g_sphere = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "--sofa") == 0) {
      g_sofa = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_sphere.empty()) {
    // The build puts the default file beside the engine, one folder up.
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    g_sphere = (self.parent_path().parent_path() / "assets/hrtf/IRC_1002_C.bin").string();
  }
  auto sphere = velmora::read_hrtf_sphere(g_sphere, kRate);
  if (!sphere) {
    std::fprintf(stderr, "bench_binaural: cannot read '%s': %s\n", g_sphere.c_str(), sphere.error().c_str());
    return 1;
  }
  auto bank = velmora::HrtfFilterBank::build(sphere.value());
  if (!bank) {
    std::fprintf(stderr, "bench_binaural: %s\n", bank.error().c_str());
    return 1;
  }
  g_bank = bank.value();
  std::printf("sphere: %s (%zu points, %u taps at %u Hz)\n", g_sphere.c_str(), g_bank->sphere().points.size(),
              g_bank->sphere().hrir_length, kRate);

  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr double kSeconds = 60.0;
  const double ours = time_ours(kSeconds);
  const double theirs = time_ffmpeg(kSeconds);
  std::printf("\n%.0f s of audio at %u Hz, one source, seconds of audio per second:\n", kSeconds, kRate);
  std::printf("  velmora renderer (moving):        %10.1f\n", kSeconds / ours);
  if (theirs > 0)
    std::printf("  ffmpeg -af sofalizer (%s, fixed): %10.1f  (whole ffmpeg run, with noise generation)\n",
                std::filesystem::path(g_sofa).filename().c_str(), kSeconds / theirs);
  else
    std::printf("  ffmpeg -af sofalizer: could not run\n");
  return 0;
}

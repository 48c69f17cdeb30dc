// Binaural rendering cost: N moving sources at 48 kHz, frame by frame as a
// voice feeds its renderer, through two spheres: `peer_sofa`, converted at
// start with the build's sofa_to_hrtf from the very SOFA file the peer
// reads, and `bundled`, the sphere file the engine plays by default. Beside
// them ffmpeg's sofalizer filter on that SOFA file for the same length of
// audio, against one source through the peer_sofa sphere.
//
//   bench_binaural [--sphere FILE] [--sofa FILE] [--converter FILE]
//                  [google benchmark flags]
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

#include <benchmark/benchmark.h>

#include "engine/tracks/hrtf_renderer.hpp"
#include "engine/tracks/hrtf_voice.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

constexpr std::uint32_t kRate = 48000;
std::string g_sphere;
std::string g_sofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
std::string g_converter;
std::shared_ptr<const velmora::HrtfFilterBank> g_bank;  // the peer's SOFA data

void BM_BinauralVoices(benchmark::State& state, std::shared_ptr<const velmora::HrtfFilterBank> bank) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t F = velmora::kHrtfRenderFrames;
  std::vector<std::unique_ptr<velmora::HrtfVoiceState>> voices;
  for (std::size_t i = 0; i < n; ++i) voices.push_back(std::make_unique<velmora::HrtfVoiceState>(bank));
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

// Runs `args` (no shell); true when it exits with 0.
bool run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The filter bank of a sphere file at the bench's rate, or null (reported).
std::shared_ptr<const velmora::HrtfFilterBank> load_bank(const std::string& path) {
  auto sphere = velmora::read_hrtf_sphere(path, kRate);
  if (!sphere) {
    std::fprintf(stderr, "bench_binaural: cannot read '%s': %s\n", path.c_str(), sphere.error().c_str());
    return nullptr;
  }
  auto bank = velmora::HrtfFilterBank::build(sphere.value());
  if (!bank) {
    std::fprintf(stderr, "bench_binaural: %s\n", bank.error().c_str());
    return nullptr;
  }
  std::printf("sphere: %s (%zu points, %u taps at %u Hz)\n", path.c_str(), bank.value()->sphere().points.size(),
              bank.value()->sphere().hrir_length, kRate);
  return bank.value();
}

// Seconds ffmpeg needs to render `seconds` of mono noise through sofalizer,
// or a negative value when it could not run.
double time_ffmpeg(double seconds) {
  const std::string src = "anoisesrc=d=" + std::to_string(seconds) + ":r=" + std::to_string(kRate) + ":c=white";
  const std::string af = "sofalizer=sofa=" + g_sofa + ":type=freq";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "lavfi", "-i",
                                   src,      "-af",          af,         "-f",        "null",  "-"};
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
    } else if (i + 1 < argc && std::strcmp(argv[i], "--converter") == 0) {
      g_converter = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The build puts the default sphere and the converter beside the engine,
  // one folder up.
  std::error_code ec;
  const auto build_dir = std::filesystem::canonical("/proc/self/exe", ec).parent_path().parent_path();
  if (g_sphere.empty()) g_sphere = (build_dir / "assets/hrtf/IRC_1002_C.bin").string();
  if (g_converter.empty()) g_converter = (build_dir / "sofa_to_hrtf").string();
  const velmora::test::TempDir tmp("velmora-bench-binaural");
  const std::string converted = tmp / "converted.bin";
  if (!run_program({g_converter, g_sofa, converted})) {
    std::fprintf(stderr, "bench_binaural: '%s %s %s' failed\n", g_converter.c_str(), g_sofa.c_str(), converted.c_str());
    return 1;
  }
  std::printf("peer_sofa: %s converted by %s\n", g_sofa.c_str(), g_converter.c_str());
  g_bank = load_bank(converted);
  std::printf("bundled: ");
  auto bundled = load_bank(g_sphere);
  if (!g_bank || !bundled) return 1;
  for (auto& [name, bank] : {std::pair{"peer_sofa", g_bank}, std::pair{"bundled", bundled}})
    benchmark::RegisterBenchmark((std::string("BM_BinauralVoices/") + name).c_str(), BM_BinauralVoices, bank)
        ->Arg(1)
        ->Arg(16)
        ->Arg(64)
        ->Unit(benchmark::kMicrosecond);

  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  constexpr double kSeconds = 60.0;
  const double ours = time_ours(kSeconds);
  const double theirs = time_ffmpeg(kSeconds);
  std::printf("\n%.0f s of audio at %u Hz, one source, seconds of audio per second:\n", kSeconds, kRate);
  std::printf("  velmora renderer (peer_sofa sphere, moving): %10.1f\n", kSeconds / ours);
  if (theirs > 0)
    std::printf("  ffmpeg -af sofalizer (%s, fixed): %10.1f  (whole ffmpeg run, with noise generation)\n",
                std::filesystem::path(g_sofa).filename().c_str(), kSeconds / theirs);
  else
    std::printf("  ffmpeg -af sofalizer: could not run\n");
  return 0;
}

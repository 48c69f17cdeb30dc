// Cost of the effect processors and of the phase vocoder.
//
//   BM_Effect/<kind>         one processor of each kind at 48 kHz stereo in
//                            256-frame blocks (plus convolution with 512 and
//                            4096 values and the vocoder with 12 and 32 bands)
//   BM_ReverbPrevious        the reverb as it ran before its combs became
//                            lanes (the tests' reference), beside BM_Effect/reverb
//   BM_TracksWithReverb      64 shaped voices (pan, gain, distance) each with
//   BM_TracksWithCompressor  one reverb / compressor on its own chain
//   BM_PhaseVocoderStretch   a 60 s 48 kHz stereo 440 Hz clip stretched by
//                            1.25, and ffmpeg's rubberband filter (tempo 0.8)
//                            on the same clip in the same run
//
// Counters: ns_per_frame and ns_per_sample for single processors;
// tracks_per_half_core (voices with that effect that half a core carries in
// real time at 48 kHz; target 256 for the reverb); for the vocoder its
// seconds, the peer's seconds, the pitch in cents from 440 Hz and the length
// against 1.25 x input and against (M - 1) x Hs + 1024 in milliseconds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/engine/effects/processors/reverb_reference.hpp"
#include "engine/dsp/phase_vocoder.hpp"
#include "engine/effects/effect_factory.hpp"
#include "engine/tracks/voice.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// Drives the effect processors, whole voice chains and the phase vocoder with generated audio and
// reports costs through benchmark counters. Two paths share the noise generator and the effect
// builder: single processors go through one templated timing loop, while the track runs push 64
// voices through the voice code. Both sum their own clock readings, so the counters come from
// those and not from the library's time column. The vocoder run stands apart: it writes its clip
// to a temporary file so that an external ffmpeg process can stretch the same samples, then
// compares pitch and length. The per-kind benchmarks are registered at run time, which has to
// happen before the library runs them.
extern char** environ;

namespace {

using namespace velmora;

constexpr std::size_t kBlock = 256;
constexpr std::uint32_t kRate = 48000;

// Sets the flush-to-zero and denormals-are-zero bits of the SSE control register, so decaying
// tails don't slow the arithmetic with denormal values. The register belongs to the calling
// thread, so each benchmark that processes effects calls this itself. On other processors it does
// nothing.
void flush_denormals() {
#if defined(__x86_64__)
  _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

// The fixed seed gives the same values on every run, so runs are timed on equal input. n counts
// values, not frames: a stereo block needs 2 * kBlock.
std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// A kind that can't be built ends the whole program with the factory's message, so callers use the
// result without a check. The pointer to the impulse may be null for kinds that need none.
std::unique_ptr<BusEffect> build(const std::string& kind, const Command& c, const DecodedAudio* impulse = nullptr) {
  auto r = make_effect(kind, c, kRate, 120.0f, impulse);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", kind.c_str(), r.error().c_str());
    std::abort();
  }
  return std::move(r.value());
}

// Times `fx.process_block` over 256-frame blocks of noise.
template <class Processor>
void time_blocks(benchmark::State& state, Processor& fx) {
  const auto input = noise(2 * kBlock, 1);
  std::vector<float> block(2 * kBlock);
  double elapsed = 0.0;
  for (auto _ : state) {
    // The processor overwrites the block in place, so each pass starts again from the same noise;
    // otherwise it would be fed its own output. The copy stays outside the two clock readings.
    std::memcpy(block.data(), input.data(), block.size() * sizeof(float));
    const auto a = std::chrono::steady_clock::now();
    fx.process_block(block.data(), kBlock);
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
    benchmark::DoNotOptimize(block.data());
  }
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["ns_per_frame"] = frames > 0 ? elapsed / frames : 0.0;
  // A stereo frame holds two samples, so this is half the figure above: 2,560,000 ns over 1000
  // blocks (256,000 frames) gives 10 ns per frame and 5 ns per sample.
  state.counters["ns_per_sample"] = frames > 0 ? elapsed / (2 * frames) : 0.0;
}

// impulse_values counts interleaved values, so 512 means 256 stereo frames; 0 passes no impulse at
// all. The impulse is a local that outlives the timing loop, so the effect may refer to it
// throughout.
void run_effect(benchmark::State& state, std::string kind, Command c, std::size_t impulse_values) {
  flush_denormals();
  DecodedAudio impulse;
  impulse.channels = 2;
  impulse.samples = noise(impulse_values, 5);
  auto fx = build(kind, c, impulse_values ? &impulse : nullptr);
  time_blocks(state, *fx);
}

void register_effects() {
  std::vector<EffectKind> seen;
  for (const auto& n : kEffectKindNames) {
    if (n.kind == EffectKind::Vst3) continue;
    // The name table may list several names for one kind; the first one found names the benchmark
    // and later ones are skipped.
    if (std::find(seen.begin(), seen.end(), n.kind) != seen.end()) continue;
    seen.push_back(n.kind);
    const std::string kind(n.name);
    if (n.kind == EffectKind::Convolution) {
      for (std::size_t values : {512, 4096})
        benchmark::RegisterBenchmark(("BM_Effect/" + kind + "/" + std::to_string(values)).c_str(),
                                     [kind, values](benchmark::State& s) { run_effect(s, kind, {}, values); });
    } else if (n.kind == EffectKind::Vocoder) {
      for (std::size_t bands : {12, 32}) {
        Command c;
        c.bands = bands;
        // The lambda captures the kind and the command by value because it runs long after this
        // loop's locals are gone.
        benchmark::RegisterBenchmark(("BM_Effect/" + kind + "/" + std::to_string(bands)).c_str(),
                                     [kind, c](benchmark::State& s) { run_effect(s, kind, c, 0); });
      }
    } else {
      benchmark::RegisterBenchmark(("BM_Effect/" + kind).c_str(),
                                   [kind](benchmark::State& s) { run_effect(s, kind, {}, 0); });
    }
  }
}

void BM_ReverbPrevious(benchmark::State& state) {
  flush_denormals();
  // Built from the same default command as the reverb in BM_Effect, so the two figures compare
  // like with like.
  auto made = build("reverb", {});
  reference::ReferenceReverb fx(*made->as<fx::ReverbEffect>());
  time_blocks(state, fx);
}

void run_tracks(benchmark::State& state, const std::string& kind) {
  flush_denormals();
  const std::size_t voices = 64;
  std::vector<std::unique_ptr<VoiceProcessor>> procs;
  for (std::size_t i = 0; i < voices; ++i) {
    VoiceHandles h = standalone_voice_handles();
    h.gain->store(0.8f);
    h.pan->store(0.3f);
    // Spreads the voices over x from 0.50 to 0.99 in steps of 0.01; voice 50 starts again at 0.50.
    h.position->store(Vec3{0.5f + 0.01f * static_cast<float>(i % 50), 0.0f, 3.0f});
    EffectChain chain;
    chain.push_back(build(kind, {}));
    // The chain has to be published before the handles are moved into the processor on the next
    // line, as h is not usable after that.
    publish_chain(*h.track_effects, std::move(chain));
    procs.push_back(voice_processor_new(std::move(h)));
  }
  const auto input = noise(2 * kBlock, 3);
  std::vector<float> block(2 * kBlock);
  Instant t = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    // Unlike the single-processor loop, the clock here spans all 64 voices, including the copy
    // that refills the block for each.
    for (auto& v : procs) {
      std::memcpy(block.data(), input.data(), block.size() * sizeof(float));
      voice_process_block(*v, block.data(), kBlock, t);
      benchmark::DoNotOptimize(block.data());
    }
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
    // All voices of one round get the same instant; the next round is one block later, 256 / 48000
    // s or about 5.33 ms, whatever the real time spent.
    t = frame_instant(t, kBlock, kRate);
  }
  const double vf = static_cast<double>(state.iterations()) * voices * kBlock;
  const double ns = vf > 0 ? elapsed / vf : 0.0;
  state.counters["ns_per_voice_frame"] = ns;
  // Half a core has 0.5e9 ns per second, and one voice uses ns * 48000 of them. At 40 ns per voice
  // frame that is 1.92e6 ns, so about 260 voices fit.
  state.counters["tracks_per_half_core"] = ns > 0 ? 0.5e9 / (ns * kRate) : 0.0;
}

void BM_TracksWithReverb(benchmark::State& state) { run_tracks(state, "reverb"); }
void BM_TracksWithCompressor(benchmark::State& state) { run_tracks(state, "compressor"); }

// Rising zero crossings over the middle of channel 0.
double pitch_of(const std::vector<float>& v, std::uint16_t channels) {
  const std::size_t frames = v.size() / channels;
  double first = -1, last = -1;
  long count = 0;
  // Leaves out the first and last tenth, where edge effects would disturb the estimate. The + 1
  // keeps i - 1 valid even for very short input.
  for (std::size_t i = frames / 10 + 1; i < frames - frames / 10; ++i) {
    const float a = v[(i - 1) * channels], b = v[i * channels];
    if (a < 0.0f && b >= 0.0f) {
      // Places the crossing between two frames by a straight line: a = -0.1 and b = 0.3 give i - 1
      // + 0.25.
      const double t = static_cast<double>(i - 1) + a / static_cast<double>(a - b);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  // n crossings enclose n - 1 periods: 4401 crossings over 10 s give 440 Hz. With fewer than two
  // there is no period to measure, and the result is 0.
  return count > 1 ? (count - 1) / ((last - first) / kRate) : 0.0;
}

// ffmpeg's rubberband filter on a raw f32le stereo file; seconds, or < 0
// when ffmpeg or the filter is missing.
double run_peer(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {
      "ffmpeg", "-hide_banner",         "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", in,
      "-af",    "rubberband=tempo=0.8", "-f",        "f32le", out};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn;
  // the list ends with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto a = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed exit, such as for an unknown filter, counts as no peer, just like a failed spawn.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void BM_PhaseVocoderStretch(benchmark::State& state) {
  const std::size_t frames = 60 * kRate;
  std::vector<float> clip(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    clip[2 * i] = clip[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / kRate));
  const std::string in_path = "/tmp/velmora_bench_pv_in_" + std::to_string(getpid()) + ".f32";
  const std::string out_path = "/tmp/velmora_bench_pv_out_" + std::to_string(getpid()) + ".f32";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(in_path, std::ios::binary).write(reinterpret_cast<const char*>(clip.data()), clip.size() * 4);

  double ours = 0, peer = 0;
  std::vector<float> out;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    auto r = phase_vocoder(clip, 2, kRate, 1.25f, 0.0f);
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    out = std::move(r.value());
    // The peer run is kept out of the library's own time for this benchmark.
    state.PauseTiming();
    peer = run_peer(in_path, out_path);
    state.ResumeTiming();
  }
  const auto shape = phase_vocoder_shape(clip.size(), 2, 1.25f, 0.0f);
  const double out_frames = static_cast<double>(out.size() / 2);
  const double f = pitch_of(out, 2);
  state.counters["ours_s"] = ours;
  state.counters["peer_s"] = peer;
  // Cents are 1200 per octave: 441 Hz would read about +3.93.
  state.counters["cents"] = 1200.0 * std::log2(f / 440.0);
  // 60 s is 2,880,000 frames, so 3,600,000 are expected; 480 more would read +10 ms.
  state.counters["len_vs_1.25x_ms"] = (out_frames - 1.25 * frames) * 1000.0 / kRate;
  state.counters["len_vs_formula_ms"] = (out_frames - shape.overlap_length) * 1000.0 / kRate;
  std::printf("phase vocoder: %.3f s; ffmpeg rubberband=tempo=0.8: %.3f s (process start included)\n", ours, peer);
  std::printf(
      "  output %.0f frames: %+.3f ms against 1.25 x input, %+.3f ms against (M - 1) x Hs + 1024; pitch %.3f Hz (%+.3f "
      "cents)\n",
      out_frames, (out_frames - 1.25 * frames) * 1000.0 / kRate, (out_frames - shape.overlap_length) * 1000.0 / kRate,
      f, 1200.0 * std::log2(f / 440.0));
  if (peer >= 0) {
    // Opening at the end makes tellg give the file size; the seek back to 0 must come before the
    // read.
    std::ifstream pf(out_path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(pf.tellg());
    std::vector<float> p(bytes / 4);
    pf.seekg(0);
    pf.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(bytes));
    const double pfreq = pitch_of(p, 2);
    std::printf("  peer output %zu frames: %+.3f ms against 1.25 x input; pitch %.3f Hz (%+.3f cents)\n", p.size() / 2,
                (static_cast<double>(p.size() / 2) - 1.25 * frames) * 1000.0 / kRate, pfreq,
                1200.0 * std::log2(pfreq / 440.0));
  } else {
    std::printf("  peer: ffmpeg with the rubberband filter is not available\n");
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
}

BENCHMARK(BM_ReverbPrevious);
BENCHMARK(BM_TracksWithReverb);
BENCHMARK(BM_TracksWithCompressor);
BENCHMARK(BM_PhaseVocoderStretch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  register_effects();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Cost of the voice path per voice and frame: N voices each shape one
// 256-frame block per iteration, as the mixer asks of them at 48 kHz.
//
//   BM_VoiceIdle/N             nothing to do: the bypass test and the peak
//   BM_VoicePanGainDistance/N  pan, gain, distance gain and the low-pass
//   BM_VoiceWithBusGain/N      the same, routed to a bus with its own gain
//   BM_LoopingSourceShaped/N   a looping track source feeding a shaped voice
//
// Counters: ns_per_voice_frame, and voices_per_core (how many such voices one
// core carries in real time at 48 kHz).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/tracks/sources.hpp"
#include "engine/tracks/voice.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using namespace velmora;

constexpr std::size_t kBlock = 256;

void flush_denormals() {
#if defined(__x86_64__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero, as on the audio thread
#endif
}

enum class Shape { Idle, PanGainDistance, BusGain };

VoiceHandles handles_for(Shape shape, std::size_t i) {
  VoiceHandles h = standalone_voice_handles();
  if (shape == Shape::Idle) return h;
  h.gain->store(0.8f);
  h.pan->store(0.3f);
  h.position->store(Vec3{0.5f + 0.01f * static_cast<float>(i % 50), 0.0f, 3.0f});
  if (shape == Shape::BusGain) {
    auto bus = std::make_shared<Bus>("music");
    bus->set_gain(0.5f);
    h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(bus));
  }
  return h;
}

void set_counters(benchmark::State& state, std::size_t voices, double elapsed_ns) {
  const double voice_frames = static_cast<double>(state.iterations()) * static_cast<double>(voices * kBlock);
  const double ns = voice_frames > 0 ? elapsed_ns / voice_frames : 0.0;
  state.counters["ns_per_voice_frame"] = ns;
  state.counters["voices_per_core"] = ns > 0 ? 1e9 / (ns * 48000.0) : 0.0;
}

void run_voices(benchmark::State& state, Shape shape) {
  flush_denormals();
  const auto voices = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<VoiceProcessor>> procs;
  for (std::size_t i = 0; i < voices; ++i) procs.push_back(voice_processor_new(handles_for(shape, i)));
  std::vector<float> input(kBlock * 2);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = 0.5f * static_cast<float>((k * 7919) % 200) / 100.0f - 0.5f;
  std::vector<float> block(kBlock * 2);
  Instant t = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (auto& v : procs) {
      std::memcpy(block.data(), input.data(), block.size() * sizeof(float));  // the source's frames
      voice_process_block(*v, block.data(), kBlock, t);
      benchmark::DoNotOptimize(block.data());
    }
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
    t = frame_instant(t, kBlock, 48000);
  }
  set_counters(state, voices, elapsed);
}

void BM_VoiceIdle(benchmark::State& state) { run_voices(state, Shape::Idle); }
void BM_VoicePanGainDistance(benchmark::State& state) { run_voices(state, Shape::PanGainDistance); }
void BM_VoiceWithBusGain(benchmark::State& state) { run_voices(state, Shape::BusGain); }

void BM_LoopingSourceShaped(benchmark::State& state) {
  flush_denormals();
  const auto voices = static_cast<std::size_t>(state.range(0));
  auto clip = std::make_shared<std::vector<float>>(48000 * 2);
  for (std::size_t k = 0; k < clip->size(); ++k) (*clip)[k] = static_cast<float>((k * 31) % 100) / 100.0f - 0.5f;
  SampleBuffer samples = clip;
  std::vector<std::unique_ptr<LoopingTrackSource>> sources;
  for (std::size_t i = 0; i < voices; ++i)
    sources.push_back(std::make_unique<LoopingTrackSource>(samples, 2, 48000,
                                                           voice_processor_new(handles_for(Shape::PanGainDistance, i)),
                                                           0, std::nullopt, (i * 997) % 90000,
                                                           make_atomic<std::uint64_t>(0)));
  std::vector<float> block(kBlock * 2);
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (auto& s : sources) {
      benchmark::DoNotOptimize(s->render(block.data(), kBlock));
      benchmark::DoNotOptimize(block.data());
    }
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
  }
  set_counters(state, voices, elapsed);
}

BENCHMARK(BM_VoiceIdle)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoicePanGainDistance)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoiceWithBusGain)->Arg(64)->Arg(1024);
BENCHMARK(BM_LoopingSourceShaped)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

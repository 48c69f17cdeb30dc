// How many voices one core mixes in real time: N looping tracks, each the
// engine's looping track source over one shared stereo clip with its voice
// idle (gain 1, centre, no effects: the voice only follows the peak), played
// on its own sink at speed 1.01 (so rate conversion runs), mixed at 48 kHz in
// 256-frame blocks.
//   ns_per_voice_frame: cost of one voice for one output frame
//   voices_per_core:    voices one core keeps up with in real time
//   us_per_block:       cost of one 256-frame block for all N voices
// BM_SumVoicesFloor/N is the memory-bandwidth floor of the same loop: each
// of the N voices' stereo frames read from the same clip at the same offsets
// and summed into the block at volume 0.5, without rate conversion, sinks or
// sources.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/audio/playback.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/voice.hpp"

namespace {

using velmora::audio::Mixer;

constexpr unsigned kRate = 48000;
constexpr std::size_t kBlock = 256;

const velmora::SampleBuffer& shared_clip() {
  static const velmora::SampleBuffer c = std::make_shared<const std::vector<float>>([] {
    std::vector<float> v(kRate * 2);
    for (std::size_t i = 0; i < kRate; ++i) {
      v[2 * i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
      v[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 660.0 * i / kRate));
    }
    return v;
  }());
  return c;
}

const std::vector<float>& clip() { return *shared_clip(); }

// The block both benchmarks sum into: a page of its own, so that where the
// heap happens to put it (which the mixer's own frees before the floor's
// run move about) cannot change either side from run to run.
struct OutBlock {
  float* data = static_cast<float*>(std::aligned_alloc(4096, 4096 * ((kBlock * 2 * sizeof(float) + 4095) / 4096)));
  OutBlock() { std::memset(data, 0, kBlock * 2 * sizeof(float)); }
  ~OutBlock() { std::free(data); }
  OutBlock(const OutBlock&) = delete;
  OutBlock& operator=(const OutBlock&) = delete;
};

void BM_MixVoices(benchmark::State& state) {
  const auto voices = static_cast<std::size_t>(state.range(0));
  Mixer mixer(kRate);
  std::vector<std::shared_ptr<velmora::audio::Sink>> sinks;
  for (std::size_t i = 0; i < voices; ++i) {
    auto sink = mixer.add_sink();
    sink->set_volume(1.0f);  // as the engine's sinks: the track's volume is the voice's
    sink->set_speed(1.01f);
    // Loops the whole clip from its own offset (output positions: two a frame).
    auto voice = velmora::voice_processor_new(velmora::standalone_voice_handles());
    sink->append(std::make_unique<velmora::LoopingTrackSource>(shared_clip(), 2, kRate, std::move(voice), 0,
                                                               std::nullopt, 2 * ((i * 997) % kRate), nullptr));
    sinks.push_back(sink);
  }
  OutBlock out;
  // The sinks join, and play past their sources' de-click fade-in.
  for (int i = 0; i < 4; ++i) mixer.render(out.data, kBlock);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    mixer.render(out.data, kBlock);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double per_block = ns / static_cast<double>(state.iterations());
  const double per_voice_frame = per_block / (static_cast<double>(voices) * kBlock);
  state.counters["ns_per_voice_frame"] = per_voice_frame;
  state.counters["voices_per_core"] = 1e9 / kRate / per_voice_frame;
  state.counters["us_per_block"] = per_block / 1000.0;
}

void BM_SumVoicesFloor(benchmark::State& state) {
  const auto voices = static_cast<std::size_t>(state.range(0));
  const std::vector<float>& c = clip();
  const std::size_t len = c.size() / 2;
  std::vector<std::size_t> pos(voices);
  for (std::size_t i = 0; i < voices; ++i) pos[i] = (i * 997) % len;
  OutBlock out;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memset(out.data, 0, kBlock * 2 * sizeof(float));
    for (std::size_t v = 0; v < voices; ++v) {
      std::size_t done = 0;
      while (done < kBlock) {
        const std::size_t n = std::min(kBlock - done, len - pos[v]);
        const float* src = c.data() + pos[v] * 2;
        float* o = out.data + done * 2;
        for (std::size_t k = 0; k < n * 2; ++k) o[k] += 0.5f * src[k];
        done += n;
        pos[v] = (pos[v] + n) % len;
      }
    }
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double per_block = ns / static_cast<double>(state.iterations());
  state.counters["ns_per_voice_frame"] = per_block / (static_cast<double>(voices) * kBlock);
  state.counters["us_per_block"] = per_block / 1000.0;
}

// Each mixer figure is followed by its floor.
BENCHMARK(BM_MixVoices)->Arg(1)->Arg(64)->Arg(512)->Arg(2048);
BENCHMARK(BM_SumVoicesFloor)->Arg(1)->Arg(64)->Arg(512)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();

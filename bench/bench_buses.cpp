// Cost of buses on the audio path and of the bus tap.
//
//   BM_BusRouting   256 voices over 16 buses, each bus with a low-pass and a
//                   compressor, parent links nested 3 deep (bookkeeping
//                   only); every voice shapes one 256-frame block at 48 kHz
//                   per iteration. Counters: ns_per_voice_frame, core_share
//                   (the share of one core the 256 voices take in real
//                   time; the target is at most 0.5).
//   BM_BusTap/N     N routed 10 s tracks with their bus chain rendered to a
//                   file. Counter: realtime_multiple (seconds of audio per
//                   second of rendering; the target is at least 50).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "engine/app/engine.hpp"
#include "engine/buses/bus_commands.hpp"
#include "engine/buses/bus_tap.hpp"
#include "engine/effects/track_chains.hpp"
#include "engine/tracks/voice.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using namespace velmora;

constexpr std::size_t kBlock = 256;
constexpr double kRate = 48000.0;

void flush_denormals() {
#if defined(__x86_64__)
  _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> aw, std::optional<T>* out) {
  *out = co_await std::move(aw);
}

template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(aw), &out), asio::detached);
  io.run();
  return std::move(*out);
}

std::shared_ptr<Engine> new_engine() { return std::make_shared<Engine>(1, std::chrono::seconds(5), 1 << 20); }

// Buses b0..b{n-1} with a low-pass and a compressor; b{i} has b{i-1} as
// parent unless i is a multiple of 4 (chains 3 links deep).
void make_buses(Engine& e, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto b = get_or_create_bus(e.dsp.bus_map, "b" + std::to_string(i));
    BusEffectTemplate lp, comp;
    lp.kind = "lowpass";
    lp.params.cutoff = 2000.0f;
    comp.kind = "compressor";
    b->effects.set({lp, comp});
    b->set_gain(0.8f);
    if (i % 4 != 0) cmd_bus_parent(b->name, "b" + std::to_string(i - 1), e);
  }
}

Track routed_track(Engine& e, const std::string& name, const std::string& bus, std::vector<float> samples) {
  Track t;
  t.samples = std::make_shared<const std::vector<float>>(std::move(samples));
  t.channels = 2;
  t.sample_rate = 48000;
  t.name->set(name);
  t.route_to(get_or_create_bus(e.dsp.bus_map, bus));
  e.tracks.track_map.write([&](TrackMap& m) { m[name] = t; });
  return t;
}

std::vector<float> noise(std::size_t frames, unsigned seed) {
  std::vector<float> v(2 * frames);
  unsigned x = seed * 2654435761u + 1;
  for (float& s : v) {
    x = x * 1664525u + 1013904223u;
    s = 0.5f * (static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

void BM_BusRouting(benchmark::State& state) {
  flush_denormals();
  constexpr std::size_t kVoices = 256, kBuses = 16;
  auto e = new_engine();
  make_buses(*e, kBuses);
  std::vector<std::unique_ptr<VoiceProcessor>> voices;
  for (std::size_t i = 0; i < kVoices; ++i) {
    Track t = routed_track(*e, "v" + std::to_string(i), "b" + std::to_string(i % kBuses), noise(kBlock, 1));
    t.effective_gain->store(0.7f);
    auto r = run_sync(apply_bus_effects(e, t));
    if (!r) state.SkipWithError(r.error().c_str());
    voices.push_back(track_voice(t, *e));
  }
  const std::vector<float> input = noise(kBlock, 7);
  std::vector<float> block(kBlock * 2);
  Instant at = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (auto& v : voices) {
      std::memcpy(block.data(), input.data(), block.size() * sizeof(float));
      voice_process_block(*v, block.data(), kBlock, at);
      benchmark::DoNotOptimize(block.data());
    }
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
    at = frame_instant(at, kBlock, 48000);
  }
  const double voice_frames = static_cast<double>(state.iterations()) * kVoices * kBlock;
  const double ns = voice_frames > 0 ? elapsed / voice_frames : 0.0;
  state.counters["ns_per_voice_frame"] = ns;
  // Time to shape one block of every voice over the block's own duration.
  state.counters["core_share"] = ns * kVoices * kBlock / (kBlock / kRate * 1e9);
}

void BM_BusTap(benchmark::State& state) {
  flush_denormals();
  const auto tracks = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kFrames = 480000;  // 10 s at 48 kHz
  auto e = new_engine();
  make_buses(*e, 1);
  for (std::size_t i = 0; i < tracks; ++i) {
    Track t = routed_track(*e, "t" + std::to_string(i), "b0", noise(kFrames, static_cast<unsigned>(i + 1)));
    auto r = run_sync(apply_bus_effects(e, t));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  const std::string path = "/tmp/velmora_bench_bus_tap.wav";
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    std::string reply = run_sync(cmd_bus_tap("b0", path, kFrames, e));
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    if (reply.rfind("OK", 0) != 0) state.SkipWithError(reply.c_str());
  }
  std::remove(path.c_str());
  const double audio = static_cast<double>(state.iterations()) * kFrames / kRate;
  state.counters["realtime_multiple"] = elapsed > 0 ? audio / elapsed : 0.0;
}

BENCHMARK(BM_BusRouting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusTap)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

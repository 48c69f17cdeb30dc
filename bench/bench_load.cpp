// Audio loading figures: a decode-cache hit for clips of 10 s, 60 s and
// 600 s (48 kHz stereo; the hit copies the clip, reported as bytes/s), the
// fixed cost of a hit on a tiny clip, and concurrent loads of 64 distinct
// files with 8 load slots (files per second).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "engine/app/engine.hpp"
#include "engine/loading/decode_cache.hpp"
#include "engine/loading/load_audio.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// Measures how fast the decode cache answers hits and how fast the engine loads many files at
// once. The cache benchmarks fill a cache with generated clips before timing and then look up one
// key repeatedly. The load benchmark writes its own WAV files, starts one coroutine for each on a
// shared io_context, and runs that context until all have finished.
DecodedAudio stereo_clip(double seconds) {
  DecodedAudio a;
  a.sample_rate = 48000;
  a.channels = 2;
  a.samples.resize(static_cast<std::size_t>(seconds * 48000) * 2);
  for (std::size_t i = 0; i < a.samples.size(); ++i) a.samples[i] = static_cast<float>((i % 200) - 100) / 128.0f;
  return a;
}

void BM_CacheHit(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  DecodedAudio clip = stereo_clip(seconds);
  // Taken now because the clip is emptied before the loop; a 600 s clip is 230,400,000 bytes. The
  // budget below is twice this, leaving room for the entry.
  const std::uint64_t bytes = clip.samples.size() * 4;
  DecodeCache cache(bytes * 2);
  cache.insert("clip", clip, false);
  clip = DecodedAudio{};
  for (auto _ : state) {
    auto hit = cache.lookup("clip");
    benchmark::DoNotOptimize(hit->samples.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["clip_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_CacheHit)->Arg(10)->Arg(60)->Arg(600)->Unit(benchmark::kMicrosecond);

// What a hit costs on a tiny clip: lookup, counters and queue.
void BM_CacheHitFixedCost(benchmark::State& state) {
  DecodeCache cache(1 << 20);
  // 0.0001 s is 4.8 frames, cut to 4, so each clip holds 8 samples or 32 bytes. All 1000 need
  // 32,000 bytes of samples, far below the 1 MiB budget.
  for (int i = 0; i < 1000; ++i) cache.insert("sounds/clip" + std::to_string(i) + ".wav", stereo_clip(0.0001), false);
  const std::string key = "sounds/clip500.wav";
  for (auto _ : state) {
    auto hit = cache.lookup(key);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_CacheHitFixedCost)->Unit(benchmark::kMicrosecond);

void write_wav(const std::string& path, std::size_t frames, int seed) {
  std::ofstream f(path, std::ios::binary);
  // Writes the lowest w bytes of v, least significant first, as WAV requires.
  auto put = [&](std::uint32_t v, int w) {
    for (int i = 0; i < w; ++i) f.put(static_cast<char>(v >> (8 * i)));
  };
  const std::uint32_t data = static_cast<std::uint32_t>(frames * 4);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus the data, so 192,036 for
  // 48000 frames.
  put(36 + data, 4);
  f.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(48000, 4);
  put(48000 * 4, 4);
  put(4, 2);
  put(16, 2);
  f.write("data", 4);
  put(data, 4);
  // The seed shifts the pattern so that files differ: file 0 begins 0, 7, 14 and file 1 begins 1,
  // 8, 15.
  for (std::size_t i = 0; i < frames * 2; ++i) put(static_cast<std::uint16_t>((i * 7 + seed) % 20000), 2);
}

// The engine and path are taken by value, since the coroutine outlives the loop pass that starts
// it. ok is a bare pointer, so the counter must live until the context has run dry.
asio::awaitable<void> one_load(std::shared_ptr<Engine> engine, std::string path, std::atomic<int>* ok) {
  YtdlpSettings settings;
  auto r = co_await load_audio_for_track(std::move(engine), std::move(path), std::move(settings),
                                         std::chrono::seconds(60), false);
  if (r) ok->fetch_add(1);
}

void BM_ConcurrentLoads64(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  const test::TempDir tmp("velmora-bench-load");
  const std::string dir = tmp.path();
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back(dir + "/f" + std::to_string(i) + ".wav");
    write_wav(files.back(), frames, i);
  }
  asio::io_context io;
  auto engine = std::make_shared<Engine>(8, std::chrono::seconds(60), 1);  // a 1-byte budget: every load misses
  engine->services.blocking_pool = std::make_shared<BlockingPool>(8);
  // The engine uses the same context that runs the coroutines, so io.run() below drives both.
  engine->services.executor = io.get_executor();
  for (auto _ : state) {
    std::atomic<int> ok{0};
    for (auto& f : files) {
      std::string path = f;
      asio::co_spawn(io, one_load(engine, std::move(path), &ok), asio::detached);
    }
    io.run();
    // run() leaves the context stopped once it is out of work; without restart() the next pass
    // would return at once with nothing loaded.
    io.restart();
    // One failed load marks the run as an error, so no rate is reported from fewer than 64 files.
    if (ok != 64) state.SkipWithError("a load failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 64));
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 64), benchmark::Counter::kIsRate);
  engine->services.blocking_pool->shutdown(std::chrono::seconds(10));
}
// 1 s and 10 s stereo WAV files.
BENCHMARK(BM_ConcurrentLoads64)->Arg(48000)->Arg(480000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();

#pragma once
// An engine for track tests: its output is a fake device that takes frames
// in real time (so sinks drain as they would on a sound card), its tasks run
// on an io_context the test drives, and its blocking work on a small pool.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "engine/app/engine.hpp"
#include "engine/audio/audio_fake_backend.hpp"
#include "engine/audio/audio_output.hpp"
#include "engine/capture/tap.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct TrackTestEnv {
  asio::io_context io;
  std::shared_ptr<audio::testing::FakeBackend> backend = std::make_shared<audio::testing::FakeBackend>();
  EngineHandle engine;
  test::TempDir tmp{"velmora-tracks"};
  std::filesystem::path dir = tmp.path();

  TrackTestEnv() {
    engine = std::make_shared<Engine>(2, std::chrono::seconds(5), 1 << 20);
    auto opened = open_default_output(*backend, nullptr);
    engine->output = OutputCells(std::move(opened.value()), backend);
    engine->services.executor = io.get_executor();
    engine->services.blocking_pool = std::make_shared<BlockingPool>(2);
    engine->self_handle.set(engine);
  }
  ~TrackTestEnv() {
    engine->tracks.track_map.write([](TrackMap& m) {
      for (auto& [n, t] : m)
        if (t.sink) t.sink->stop();
      m.clear();
    });
    io.stop();
  }

  // Runs a coroutine to its end on the test's io_context and returns its value.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
    while (!out) {
      io.run_for(std::chrono::milliseconds(5));
      if (io.stopped()) io.restart();
    }
    return std::move(*out);
  }
  void run(asio::awaitable<void> aw) {
    bool done = false;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr) { done = true; });
    while (!done) {
      io.run_for(std::chrono::milliseconds(5));
      if (io.stopped()) io.restart();
    }
  }
  // Lets spawned tasks run for a while.
  void run_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(2));
      if (io.stopped()) io.restart();
    }
  }
  // Runs until `done` holds or `limit` passes; true when it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      io.run_for(std::chrono::milliseconds(2));
      if (io.stopped()) io.restart();
    }
    return done();
  }

  // Interleaved float samples of any channel count as a float WAV file.
  std::string write_wav(const std::string& name, const std::vector<float>& samples, std::uint16_t channels,
                        std::uint32_t rate) {
    const std::string path = (dir / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);
    u16(channels);
    u32(rate);
    u32(rate * channels * 4);
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    if (!samples.empty()) std::fwrite(samples.data(), 4, samples.size(), f);
    std::fclose(f);
    return path;
  }

  // A sine clip (every channel the same) written as a float WAV file.
  std::string write_tone(const std::string& name, double seconds, std::uint32_t rate = 48000,
                         std::uint16_t channels = 2, float amplitude = 0.5f, double freq = 440.0) {
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
      for (std::uint16_t c = 0; c < channels; ++c) s[i * channels + c] = v;
    }
    return write_wav(name, s, channels, rate);
  }

  std::optional<Track> track(const std::string& name) {
    return engine->tracks.track_map.read([&](const TrackMap& m) -> std::optional<Track> {
      auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  std::size_t track_count() {
    return engine->tracks.track_map.read([](const TrackMap& m) { return m.size(); });
  }
};

}  // namespace velmora::testing

#pragma once
// Clips held in memory behind the ClipSource the render and the analysis
// commands use, a runner for their coroutines and generated signals.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "engine/capture/clip_source.hpp"

namespace velmora::test {

class MemoryClips : public ClipSource {
 public:
  void add(const std::string& source, DecodedAudio clip) { clips_[source] = std::move(clip); }
  void fail(const std::string& source, std::string error) { errors_[source] = std::move(error); }
  // What a pattern expands to; without an entry, the source of that exact
  // name (when there is one).
  void expand(const std::string& pattern, std::vector<std::string> sources) { patterns_[pattern] = std::move(sources); }

  Result<std::vector<std::string>> resolve_all(const std::string& pattern) override {
    if (auto it = patterns_.find(pattern); it != patterns_.end()) return it->second;
    if (clips_.count(pattern) || errors_.count(pattern)) return std::vector<std::string>{pattern};
    return std::vector<std::string>{};
  }
  Result<std::optional<std::string>> resolve_one(const std::string& pattern) override {
    auto all = resolve_all(pattern);
    if (all->empty()) return std::optional<std::string>();
    return std::optional<std::string>(all->front());
  }
  asio::awaitable<Result<ClipHandle>> load(std::string source) override {
    loads.push_back(source);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    if (load_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, load_delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    --in_flight;
    if (auto e = errors_.find(source); e != errors_.end()) co_return err(e->second);
    auto it = clips_.find(source);
    if (it == clips_.end()) co_return err("not found");
    co_return ClipHandle(std::make_shared<DecodedAudio>(it->second));
  }
  BlockingPool& pool() override { return pool_; }

  std::vector<std::string> loads;  // in the order they were asked for
  // Loads that wait this long show how many run at once.
  std::chrono::milliseconds load_delay{0};
  int in_flight = 0;
  int max_in_flight = 0;

 private:
  std::map<std::string, DecodedAudio> clips_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, std::vector<std::string>> patterns_;
  BlockingPool pool_{2};
};

template <class T>
T run_sync(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

inline DecodedAudio clip_of(std::vector<float> samples, std::uint16_t channels, std::uint32_t rate = 48000) {
  DecodedAudio c;
  c.samples = std::move(samples);
  c.channels = channels;
  c.sample_rate = rate;
  return c;
}

// A sine of `freq` Hz at peak `amp`, the same on every channel.
inline std::vector<float> tone(double freq, double amp, std::uint32_t rate, std::size_t frames,
                               std::uint16_t channels) {
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) s[i * channels + c] = v;
  }
  return s;
}

// The linear factor of a level in dB.
inline double from_db(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace velmora::test

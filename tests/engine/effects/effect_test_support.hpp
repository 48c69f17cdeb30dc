/*
 * Builds the inputs of the effect tests without touching the disk: clips from given samples,
 * repeatable noise, and an effect context whose impulse loader is a coroutine. The loader gives
 * back the clip or error fixed when the context was made, whatever path it is asked for.
 */
#pragma once
// Clips made in memory for the factory's coroutines, which the tests run to
// completion with run_sync.
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/effects/effect_factory.hpp"
#include "support/run_sync.hpp"

namespace velmora::test {

// The parameters are taken by value so that the coroutine keeps its own copies; it starts only
// when awaited, when a reference might already be stale. A non-empty error wins over the clip.
inline asio::awaitable<Result<std::shared_ptr<const DecodedAudio>>> load_clip(std::shared_ptr<const DecodedAudio> clip,
                                                                              std::string error, std::string) {
  if (!error.empty()) co_return err(error);
  co_return clip;
}

// A context whose loader hands out `clip` (or fails with `error`).
inline EffectContext context_with_clip(std::shared_ptr<const DecodedAudio> clip, std::string error = "",
                                       float tempo = 120.0f) {
  EffectContext c;
  c.tempo = tempo;
  c.load_impulse = [clip, error](std::string text) { return load_clip(clip, error, std::move(text)); };
  return c;
}

inline std::shared_ptr<const DecodedAudio> clip_of(std::vector<float> samples, std::uint16_t channels,
                                                   std::uint32_t rate = 48000) {
  auto d = std::make_shared<DecodedAudio>();
  d->samples = std::move(samples);
  d->channels = channels;
  d->sample_rate = rate;
  return d;
}

// Holds two values per frame, left and right in turn, so its size is twice the frame count. The
// same seed gives the same block again.
inline std::vector<float> random_block(std::size_t frames, unsigned seed, float amplitude = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(2 * frames);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace velmora::test

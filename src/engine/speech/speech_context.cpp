/*
 * Bundles what speech needs from a running engine into one shared context. The two services are
 * installed as callables that capture the track context handle and forward to small coroutines, so
 * speech code can start tracks and build effects without touching the track context itself.
 */
#include "engine/speech/speech_context.hpp"

#include "base/runtime.hpp"
#include "engine/effects/effect_factory.hpp"

namespace velmora {

namespace {

asio::awaitable<std::string> start_speech_track(TrackContextHandle tracks, GeneratedTrackArgs args) {
  std::string reply = co_await start_generated_track(std::move(tracks), std::move(args));
  co_return reply;
}

asio::awaitable<Result<std::unique_ptr<BusEffect>>> build_speech_effect(TrackContextHandle tracks, std::string kind,
                                                                        Command cmd, std::uint32_t rate) {
  EffectResult r = co_await create_effect(std::move(tracks), std::move(kind), std::move(cmd), rate);
  co_return r;
}

}  // namespace

SpeechContextHandle make_speech_context(TrackContextHandle tracks, SpeechState& speech, bool engine_up) {
  RuntimeServices& services = tracks->services;
  // Without a runtime the workers fall back to the plain executor of the services; the blocking
  // pool has no such fallback and must exist.
  asio::any_io_executor ex = services.runtime ? services.runtime->next_executor() : services.executor;
  auto ctx = std::make_shared<SpeechContext>(speech, tracks->tracks.track_map, ex, *services.blocking_pool);
  ctx->memory = tracks->loading.memory_budget;
  // The lambda is no coroutine itself: it copies the handle into the coroutine's parameters, so
  // the awaitable does not depend on the lambda's captures.
  ctx->start_track = [tracks](GeneratedTrackArgs args) { return start_speech_track(tracks, std::move(args)); };
  ctx->create_effect = [tracks](std::string kind, Command cmd, std::uint32_t rate) {
    return build_speech_effect(tracks, std::move(kind), std::move(cmd), rate);
  };
  if (engine_up) ctx->self = ctx;
  return ctx;
}

}  // namespace velmora

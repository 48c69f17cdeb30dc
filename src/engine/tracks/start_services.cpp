/*
 * Runs three effect steps of a track start through the hooks held in the context and hands each
 * hook's result back unchanged.
 */
#include "engine/tracks/start_services.hpp"

#include "engine/tracks/track.hpp"

namespace velmora {

asio::awaitable<Result<void>> start_apply_effect_options(TrackContextHandle ctx, const Track& track,
                                                         std::string preset) {
  // Held in this coroutine's frame, since ctx is moved away in the call below.
  EffectPresetHook hook = ctx->hooks.apply_effect_options;
  Track copy = track;
  Result<void> r = co_await hook(std::move(ctx), std::move(copy), std::move(preset));
  co_return r;
}

asio::awaitable<Result<void>> start_apply_bus_effects(TrackContextHandle ctx, const Track& track) {
  TrackChainHook hook = ctx->hooks.apply_bus_effects;
  // Copied before the first suspension, so the caller's track must live only until this body has
  // begun.
  Track copy = track;
  Result<void> r = co_await hook(std::move(ctx), std::move(copy));
  co_return r;
}

asio::awaitable<Result<void>> start_apply_master_effects(TrackContextHandle ctx, const Track& track) {
  TrackChainHook hook = ctx->hooks.apply_master_effects;
  Track copy = track;
  Result<void> r = co_await hook(std::move(ctx), std::move(copy));
  co_return r;
}

}  // namespace velmora

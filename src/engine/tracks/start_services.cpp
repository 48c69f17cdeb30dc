#include "engine/tracks/start_services.hpp"

#include "engine/tracks/track.hpp"

namespace velmora {

asio::awaitable<Result<void>> start_apply_effect_options(TrackContextHandle ctx, const Track& track,
                                                         std::string preset) {
  EffectPresetHook hook = ctx->hooks.apply_effect_options;
  if (!hook) co_return err("effect presets are not available in this build");
  Track copy = track;
  Result<void> r = co_await hook(std::move(ctx), std::move(copy), std::move(preset));
  co_return r;
}

asio::awaitable<Result<void>> start_apply_bus_effects(TrackContextHandle ctx, const Track& track) {
  if (TrackChainHook hook = ctx->hooks.apply_bus_effects) {
    Track copy = track;
    Result<void> r = co_await hook(std::move(ctx), std::move(copy));
    co_return r;
  }
  auto bus = track.routed_bus();
  if (!bus) co_return Result<void>{};
  const bool any = bus->effects.read([](const std::vector<BusEffectTemplate>& v) { return !v.empty(); });
  if (any) co_return err("bus effect chains are not available in this build");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> start_apply_master_effects(TrackContextHandle ctx, const Track& track) {
  if (TrackChainHook hook = ctx->hooks.apply_master_effects) {
    Track copy = track;
    Result<void> r = co_await hook(std::move(ctx), std::move(copy));
    co_return r;
  }
  const bool any = ctx->dsp.master_effects.read([](const std::vector<BusEffectTemplate>& v) { return !v.empty(); });
  if (any) co_return err("master effect chains are not available in this build");
  co_return Result<void>{};
}

}  // namespace velmora

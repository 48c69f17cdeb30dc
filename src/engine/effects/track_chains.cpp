/*
 * Turns stored effect templates into a track's running bus and master chains, and supplies the
 * effect functions that the tracks call through the engine hooks. Both chain functions pick a
 * template list and a destination cell, then share one coroutine that builds the chain and
 * publishes it.
 */
#include "engine/effects/track_chains.hpp"

#include <vector>

#include "engine/effects/effect_factory.hpp"
#include "engine/effects/processors/reverb.hpp"
#include "engine/effects/processors/soft_clipper.hpp"

namespace velmora {

namespace {

asio::awaitable<Result<void>> rebuild_chain(TrackContextHandle engine, std::vector<BusEffectTemplate> templates,
                                            std::uint32_t rate, EffectChainCell cell) {
  EffectContext context = engine_effect_context(engine);
  Result<EffectChain> chain = co_await build_effect_chain(std::move(context), std::move(templates), rate);
  // Returning before the publish leaves the cell's present chain in place when a build fails.
  if (!chain) co_return err(chain.error());
  publish_chain(*cell, std::move(chain.value()));
  co_return Result<void>{};
}

Result<std::unique_ptr<BusEffect>> generated_reverb(std::uint32_t rate, float room, float damp, float mix,
                                                    float predelay_ms) {
  auto r = fx::reverb_new(rate, room, damp, mix, predelay_ms);
  if (!r) return err(r.error());
  // The hook's result carries the base type, so ownership moves from the concrete reverb pointer
  // into a BusEffect pointer.
  return std::unique_ptr<BusEffect>(std::move(r.value()));
}

std::unique_ptr<BusEffect> soft_clipper(float threshold) { return std::make_unique<fx::SoftClipper>(threshold); }

}  // namespace

asio::awaitable<Result<void>> apply_bus_effects(TrackContextHandle engine, Track track) {
  std::vector<BusEffectTemplate> templates;
  // Without a bus the list stays empty and is still built and published, which replaces the chain
  // of a bus the track has left.
  if (auto bus = track.routed_bus()) templates = bus->effects.get();
  Result<void> r =
      co_await rebuild_chain(std::move(engine), std::move(templates), track.sample_rate, track.bus_effects);
  co_return r;
}

asio::awaitable<Result<void>> apply_master_effects(TrackContextHandle engine, Track track) {
  std::vector<BusEffectTemplate> templates = engine->dsp.master_effects.get();
  Result<void> r =
      co_await rebuild_chain(std::move(engine), std::move(templates), track.sample_rate, track.master_effects);
  co_return r;
}

void install_effect_hooks(EngineHooks& hooks) {
  hooks.apply_bus_effects = &apply_bus_effects;
  hooks.apply_master_effects = &apply_master_effects;
  hooks.reverb = &generated_reverb;
  hooks.soft_clipper = &soft_clipper;
}

}  // namespace velmora

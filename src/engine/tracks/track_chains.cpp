/*
 * Builds each chain completely from its templates before touching the track, so the early return
 * on a build error comes ahead of any publishing.
 */
#include "engine/tracks/track_chains.hpp"

#include "engine/tracks/track_context.hpp"

namespace velmora {

Result<void> apply_bus_effects(TrackContext&, const Track& track, const EffectFactory& factory) {
  std::vector<BusEffectTemplate> templates;
  // Without a bus the template list stays empty but is still built and published, which replaces
  // the chain of a former bus.
  if (auto bus = track.routed_bus()) templates = bus->effects.get();
  auto chain = build_effect_chain(templates, track.sample_rate, factory);
  if (!chain) return err(chain.error());
  publish_chain(*track.bus_effects, std::move(chain.value()));
  return {};
}

Result<void> apply_master_effects(TrackContext& engine, const Track& track, const EffectFactory& factory) {
  auto chain = build_effect_chain(engine.dsp.master_effects.get(), track.sample_rate, factory);
  if (!chain) return err(chain.error());
  publish_chain(*track.master_effects, std::move(chain.value()));
  return {};
}

}  // namespace velmora

#include "engine/dsp/chains.hpp"

#include "engine/app/engine.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

Result<EffectChain> build_effect_chain(const std::vector<BusEffectTemplate>& templates, std::uint32_t rate,
                                       const EffectFactory& factory) {
  EffectChain chain;
  chain.reserve(templates.size());
  for (const auto& t : templates) {
    if (!factory) return err("no effect factory");
    auto e = factory(t, rate);
    if (!e) return err(e.error());
    chain.push_back(std::move(e.value()));
  }
  return chain;
}

Result<void> apply_bus_effects(Engine&, const Track& track, const EffectFactory& factory) {
  std::vector<BusEffectTemplate> templates;
  if (auto bus = track.routed_bus()) templates = bus->effects.get();
  auto chain = build_effect_chain(templates, track.sample_rate, factory);
  if (!chain) return err(chain.error());
  publish_chain(*track.bus_effects, std::move(chain.value()));
  return {};
}

Result<void> apply_master_effects(Engine& engine, const Track& track, const EffectFactory& factory) {
  auto chain = build_effect_chain(engine.master_effects.get(), track.sample_rate, factory);
  if (!chain) return err(chain.error());
  publish_chain(*track.master_effects, std::move(chain.value()));
  return {};
}

}  // namespace velmora

/*
 * Builds processors from templates in order through the factory; the first failure drops those
 * already built. With no templates, an empty factory is not an error.
 */
#include "engine/dsp/chains.hpp"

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

}  // namespace velmora

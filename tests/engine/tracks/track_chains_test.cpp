/*
 * Checks how effect templates become the running effect chains of a track. Templates sit on a bus
 * or on the engine, and a factory turns each one into an effect at the track's sample rate. A
 * chain is replaced only if all its templates could be built, and an empty template list clears
 * it.
 */
#include "engine/tracks/track_chains.hpp"

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {
namespace {

// Keeps its factor and rate readable, so a test can look into a finished chain and see which
// template and which rate made each effect.
class Scale final : public BusEffect {
 public:
  Scale(float g, std::uint32_t rate) : g(g), rate(rate) {}
  void process(float& l, float& r) override {
    l *= g;
    r *= g;
  }
  std::unique_ptr<BusEffect> fresh_instance() const override { return std::make_unique<Scale>(g, rate); }
  float g;
  std::uint32_t rate;
};

// "scale" templates take their factor from the Command's volume; any other
// kind fails.
Result<std::unique_ptr<BusEffect>> factory(const BusEffectTemplate& t, std::uint32_t rate) {
  if (t.kind != "scale") return err("unknown effect '" + t.kind + "'");
  return std::unique_ptr<BusEffect>(std::make_unique<Scale>(t.params.volume.value_or(1.0f), rate));
}

BusEffectTemplate scale(float g) {
  BusEffectTemplate t;
  t.kind = "scale";
  t.params.volume = g;
  return t;
}

TEST(EffectChains, BusChainFromTheRoutedBusAtTheTrackRate) {
  Engine engine(1, std::chrono::seconds(5), 1 << 20);
  Track t;
  t.sample_rate = 22050;
  // Routed to no bus: an empty chain.
  ASSERT_TRUE(apply_bus_effects(engine, t, factory).ok());
  EXPECT_FALSE(t.bus_effects->present());
  auto bus = get_or_create_bus(engine.dsp.bus_map, "fx");
  bus->effects.set({scale(0.5f), scale(2.0f)});
  t.route_to(bus);
  ASSERT_TRUE(apply_bus_effects(engine, t, factory).ok());
  {
    auto c = t.bus_effects->read();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 2u);
    // The chain keeps the order of the templates: 0.5 first, then 2.0.
    EXPECT_EQ((*c)[0]->as<Scale>()->g, 0.5f);
    EXPECT_EQ((*c)[1]->as<Scale>()->rate, 22050u);
  }
  // A failing template keeps the old chain and reports the error.
  BusEffectTemplate bad;
  bad.kind = "warp";
  // The valid template comes first, so a chain changed while it was being built would already show
  // 3.0 below.
  bus->effects.set({scale(3.0f), bad});
  auto r = apply_bus_effects(engine, t, factory);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown effect 'warp'");
  EXPECT_EQ((*t.bus_effects->read())[0]->as<Scale>()->g, 0.5f);
}

TEST(EffectChains, MasterChainFromTheEngineTemplates) {
  Engine engine(1, std::chrono::seconds(5), 1 << 20);
  Track t;
  engine.dsp.master_effects.set({scale(0.25f)});
  ASSERT_TRUE(apply_master_effects(engine, t, factory).ok());
  ASSERT_TRUE(t.master_effects->present());
  EXPECT_EQ((*t.master_effects->read())[0]->as<Scale>()->g, 0.25f);
  engine.dsp.master_effects.set({});
  ASSERT_TRUE(apply_master_effects(engine, t, factory).ok());
  EXPECT_FALSE(t.master_effects->present());
  // A missing factory gives an error as soon as there is a template to build.
  EXPECT_FALSE(build_effect_chain({scale(1.0f)}, 48000, nullptr).ok());
}

}  // namespace
}  // namespace velmora

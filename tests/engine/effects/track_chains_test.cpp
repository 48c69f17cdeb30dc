// A track's bus and master chains rebuilt from their templates through the
// effect factory, and the effect hooks the start-up installs.
#include "engine/effects/track_chains.hpp"

#include <gtest/gtest.h>

#include "effect_test_support.hpp"
#include "engine/app/engine.hpp"
#include "engine/effects/processors/compressor.hpp"
#include "engine/effects/processors/delay.hpp"
#include "engine/effects/processors/reverb.hpp"
#include "engine/effects/processors/soft_clipper.hpp"

namespace velmora {
namespace {

using namespace fx;

BusEffectTemplate delay_ms(float ms) {
  BusEffectTemplate t;
  t.kind = "delay";
  t.params.delay_ms = ms;
  return t;
}

BusEffectTemplate kind(const std::string& k) {
  BusEffectTemplate t;
  t.kind = k;
  return t;
}

std::shared_ptr<Engine> engine() { return std::make_shared<Engine>(1, std::chrono::seconds(5), 1 << 20); }

Result<void> bus(const std::shared_ptr<Engine>& e, const Track& t) { return test::run_sync(apply_bus_effects(e, t)); }
Result<void> master(const std::shared_ptr<Engine>& e, const Track& t) {
  return test::run_sync(apply_master_effects(e, t));
}

TEST(EffectChains, BusChainFromTheRoutedBusAtTheTrackRate) {
  auto e = engine();
  Track t;
  t.sample_rate = 22050;
  // Routed to no bus: an empty chain.
  ASSERT_TRUE(bus(e, t).ok());
  EXPECT_FALSE(t.bus_effects->present());
  auto b = get_or_create_bus(e->dsp.bus_map, "fx");
  b->effects.set({delay_ms(100.0f), kind("Reverb")});
  t.route_to(b);
  ASSERT_TRUE(bus(e, t).ok());
  {
    auto c = t.bus_effects->read();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 2u);
    ASSERT_NE((*c)[0]->as<DelayEffect>(), nullptr);
    EXPECT_EQ((*c)[0]->as<DelayEffect>()->left.size(), 2205u);
    ASSERT_NE((*c)[1]->as<ReverbEffect>(), nullptr);
    EXPECT_EQ((*c)[1]->as<ReverbEffect>()->left_combs[0].buffer.size(), 779u);
  }
  // A failing template keeps the old chain and reports the factory's text.
  b->effects.set({delay_ms(50.0f), kind("warp")});
  auto r = bus(e, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error: unknown effect 'warp'");
  EXPECT_EQ((*t.bus_effects->read())[0]->as<DelayEffect>()->left.size(), 2205u);
  // A cap is a failure like any other.
  b->effects.set({delay_ms(20000.0f)});
  EXPECT_EQ(bus(e, t).error(), "Error: effect parameter 'delay_ms' too large (limit 10000 ms)");
}

TEST(EffectChains, MasterChainFromTheEngineTemplates) {
  auto e = engine();
  Track t;
  e->dsp.master_effects.set({kind("limiter")});
  ASSERT_TRUE(master(e, t).ok());
  ASSERT_TRUE(t.master_effects->present());
  EXPECT_NE((*t.master_effects->read())[0]->as<CompressorEffect>(), nullptr);
  e->dsp.master_effects.set({});
  ASSERT_TRUE(master(e, t).ok());
  EXPECT_FALSE(t.master_effects->present());
  // A convolution without its impulse is refused and the chain stays empty.
  e->dsp.master_effects.set({kind("conv")});
  EXPECT_EQ(master(e, t).error(), "Error: convolution requires 'impulse' path");
  EXPECT_FALSE(t.master_effects->present());
}

TEST(EffectChains, InstalledHooksBuildTheGeneratedTracksEffects) {
  EngineHooks hooks;
  install_effect_hooks(hooks);
  ASSERT_TRUE(hooks.apply_bus_effects && hooks.apply_master_effects && hooks.reverb && hooks.soft_clipper);
  // Effect presets stay out of these hooks.
  EXPECT_EQ(hooks.apply_effect_options, nullptr);
  auto rv = hooks.reverb(48000, 0.5f, 0.5f, 0.3f, 0.0f);
  ASSERT_TRUE(rv.ok());
  auto* reverb = rv.value()->as<ReverbEffect>();
  ASSERT_NE(reverb, nullptr);
  EXPECT_EQ(reverb->left_combs[0].buffer.size(), 1695u);
  EXPECT_EQ(reverb->predelay.size(), 1u);
  EXPECT_FLOAT_EQ(reverb->mix, 0.3f);
  EXPECT_EQ(hooks.reverb(0, 0.5f, 0.5f, 0.3f, 0.0f).error(), "Error: cannot build effect 'reverb' at sample rate 0");
  auto clip = hooks.soft_clipper(0.95f);
  ASSERT_NE(clip->as<SoftClipper>(), nullptr);
  float l = 2.0f, r = -2.0f;
  clip->process(l, r);
  EXPECT_NEAR(l, 1.4622f, 1e-4);
  EXPECT_NEAR(r, -1.4622f, 1e-4);
}

}  // namespace
}  // namespace velmora

// The required service hooks: every engine is made with them, and a record
// that lacks one names it, which the start-up turns into its refusal.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"

namespace velmora {
namespace {

TEST(EngineHooks, EveryEngineIsMadeWithTheRequiredServices) {
  auto engine = std::make_shared<Engine>(1, std::chrono::seconds(5), 1024);
  EXPECT_EQ(missing_engine_hooks(engine->hooks), std::vector<std::string>{});
}

TEST(EngineHooks, EachMissingRequiredServiceIsNamedAndTheOptionalOnesAreNot) {
  auto engine = std::make_shared<Engine>(1, std::chrono::seconds(5), 1024);
  struct Case {
    std::function<void(EngineHooks&)> clear;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {[](EngineHooks& h) { h.apply_effect_options = nullptr; }, {"apply_effect_options"}},
      {[](EngineHooks& h) { h.apply_bus_effects = nullptr; }, {"apply_bus_effects"}},
      {[](EngineHooks& h) { h.apply_master_effects = nullptr; }, {"apply_master_effects"}},
      {[](EngineHooks& h) { h.reverb = nullptr; }, {"reverb"}},
      {[](EngineHooks& h) { h.soft_clipper = nullptr; }, {"soft_clipper"}},
      {[](EngineHooks& h) { h.run_command = nullptr; }, {"run_command"}},
      {[](EngineHooks& h) {
         h.binaural = nullptr;
         h.tie_gate = nullptr;
       },
       {}},
      {[](EngineHooks& h) { h = EngineHooks{}; },
       {"apply_effect_options", "apply_bus_effects", "apply_master_effects", "reverb", "soft_clipper", "run_command"}},
  };
  for (const Case& c : cases) {
    EngineHooks h = engine->hooks;
    c.clear(h);
    EXPECT_EQ(missing_engine_hooks(h), c.missing);
  }
  EXPECT_EQ(engine_hooks_fault({"reverb", "run_command"}),
            "engine start-up: required service hooks not installed: reverb, run_command");
}

}  // namespace
}  // namespace velmora

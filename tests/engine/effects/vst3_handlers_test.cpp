// VST3 hosting is compiled out: every VST3 action answers one fixed error,
// whatever its fields.
#include <asio.hpp>
#include <gtest/gtest.h>

#include "engine/app/dispatcher.hpp"
#include "engine/app/engine.hpp"
#include "support/dispatch_once.hpp"

namespace velmora {
namespace {

// Sends eight VST3 commands through one shared engine and expects the same text back each time, so
// a missing name, a missing value or a negative one must not bring up a different error.
TEST(Vst3Handlers, EveryActionAndFieldMixAnswersHostingDisabled) {
  auto engine = std::make_shared<Engine>(1, std::chrono::seconds(1), 1 << 20);
  struct Case {
    const char* action;
    // An empty optional stands for a field the request leaves out.
    std::optional<std::string> name, param;
    std::optional<float> value;
  };
  const Case cases[] = {
      {"vst3_get", std::nullopt, std::nullopt, std::nullopt},
      {"vst3_get", "t", "gain", std::nullopt},
      {"vst3_set", "t", "gain", 0.5f},
      {"vst3_set", std::nullopt, std::nullopt, -3.0f},
      {"vst3_param", std::nullopt, "gain", std::nullopt},
      {"vst3_param", "t", "gain", 1.0f},
      {"vst3_params", "t", std::nullopt, std::nullopt},
      {"vst3_params", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new Command per case keeps one case's fields from leaking into the next.
    Command cmd;
    cmd.action = c.action;
    cmd.name = c.name;
    cmd.vst3_param = c.param;
    cmd.vst3_value = c.value;
    EXPECT_EQ(test::dispatch_once(engine, cmd), "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'")
        << c.action;
  }
}

}  // namespace
}  // namespace velmora

// A range value sent over the socket becomes one drawn number before the
// command reaches its handler; the handler's debug line shows the draw.
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// The debug line of handle_command for the given action, once written.
std::string handle_line(const std::filesystem::path& p, const std::string& action) {
  for (int i = 0; i < 400; ++i) {
    for (auto& l : read_lines(p))
      if (l.find("handle_command: action='" + action + "'") != std::string::npos) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

float field_value(const std::string& line, const std::string& field) {
  auto at = line.find(field + "=Some(");
  if (at == std::string::npos) return -1000.0f;
  return std::strtof(line.c_str() + at + field.size() + 6, nullptr);
}

TEST(RangeValuesEndToEnd, DrawReachesTheHandlerWithinItsBounds) {
  EngineProcess engine;
  VELMORA_START_ENGINE(engine);
  auto c = LineClient::connect(engine);
  ASSERT_TRUE(c.has_value());
  auto log = (engine.dir() / "debug.log").string();
  ASSERT_EQ(c->request("{\"action\":\"debug_on\",\"file\":\"" + log + "\"}"),
            "OK: debug logging enabled, writing to '" + log + "'");
  struct Case {
    std::string action, request_tail, field;
    float lo, hi;
  };
  const Case cases[] = {
      {"range_a", "\"volume\":\"0.2,0.4\"", "volume", 0.2f, 0.4f},
      {"range_b", "\"pan\":\"-1,-0.5\"", "pan", -1.0f, -0.5f},
      {"range_c", "\"pitch\":\"3\"", "pitch", 3.0f, 3.0f},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c->request("{\"action\":\"" + k.action + "\"," + k.request_tail + "}"),
              "Error: unknown action '" + k.action + "'");
    std::string line = handle_line(log, k.action);
    ASSERT_FALSE(line.empty()) << k.action;
    float v = field_value(line, k.field);
    EXPECT_GE(v, k.lo) << line;
    EXPECT_LE(v, k.hi) << line;
  }
  // A name that looks like a number stays a name.
  EXPECT_EQ(c->request("{\"action\":\"range_d\",\"name\":\"42\"}"), "Error: unknown action 'range_d'");
  EXPECT_NE(handle_line(log, "range_d").find("name=Some(\"42\")"), std::string::npos);
}

}  // namespace
}  // namespace velmora::test

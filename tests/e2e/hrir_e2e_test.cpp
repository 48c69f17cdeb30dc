// HRTF profiles and the VST3 actions through the real engine program and
// its socket.
#include <gtest/gtest.h>

#include "engine_process.hpp"

namespace velmora::e2e {
namespace {

TEST(HrirEndToEnd, ProfilesAreListedRegisteredAndSelected) {
  EngineProcess engine;
  std::string output;
  if (!engine.ready(&output)) {
    if (output.find("default output device") != std::string::npos)
      GTEST_SKIP() << "no audio output for the engine (run through scripts/test.sh): " << output;
    FAIL() << "engine did not start: " << output;
  }
  const std::string room = engine.dir() + "/room.bin";
  std::ofstream(room) << "HRIR";
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {R"({"action":"hrir_list"})", "* default -> assets/hrtf/IRC_1002_C.bin"},
      {R"({"action":"hrir","name":"room","file":")" + room + R"("})",
       "OK: HRTF profile 'room' set to '" + room + "'"},
      // Two lines of a reply travel as one, the line feed escaped.
      {R"({"action":"hrir_list"})", "  default -> assets/hrtf/IRC_1002_C.bin\\n* room -> " + room},
      {R"({"action":"hrir_profile","name":"nowhere"})", "Error: HRTF profile 'nowhere' not found"},
      {R"({"action":"hrir_profile","file":"/no/such/file.bin"})", "Error: HRTF file '/no/such/file.bin' not found"},
      {R"({"action":"hrir_profile"})", "OK: HRTF profile 'default' activated (assets/hrtf/IRC_1002_C.bin)"},
      {R"({"action":"hrir_list"})", "* default -> assets/hrtf/IRC_1002_C.bin\\n  room -> " + room},
      {R"({"action":"vst3_get"})", "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'"},
      {R"({"action":"vst3_set","name":"t","vst3_param":"gain","vst3_value":0.5})",
       "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'"},
      {R"({"action":"vst3_param","vst3_param":"gain"})", "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'"},
      {R"({"action":"vst3_params","name":"t"})", "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.request(c.request), c.reply) << c.request;
}

}  // namespace
}  // namespace velmora::e2e

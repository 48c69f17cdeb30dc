// HRTF profiles and the VST3 actions through the real engine program and
// its socket.
#include <fstream>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// Sends a started engine fixed JSON requests over its socket and compares each reply with an exact
// text. Every test here starts its own engine, and run_exchanges sends the whole list over one
// connection in the order given. That order matters: a reply shows the state left by the requests
// before it, such as which profile carries the star in a listing.
struct Exchange {
  std::string request, reply;
};

// A failed connection ends only this function, since ASSERT returns from the function it stands
// in. An unanswered request compares as "<no reply>" and fails, and the loop still goes on to the
// next one.
void run_exchanges(const EngineProcess& engine, const std::vector<Exchange>& cases) {
  auto client = LineClient::connect(engine);
  ASSERT_TRUE(client) << engine.describe();
  for (const auto& c : cases) EXPECT_EQ(client->request(c.request).value_or("<no reply>"), c.reply) << c.request;
}

TEST(HrirEndToEnd, ProfilesAreListedRegisteredAndSelected) {
  EngineProcess engine;
  VELMORA_START_ENGINE(engine);
  const std::string room = (engine.dir() / "room.bin").string();
  // The temporary stream closes at the end of this statement, so the four bytes are on disk before
  // the engine is asked to register the file.
  std::ofstream(room) << "HRIR";
  run_exchanges(
      engine,
      {
          {R"({"action":"hrir_list"})", "* default -> assets/hrtf/IRC_1002_C.bin"},
          {R"({"action":"hrir","name":"room","file":")" + room + R"("})",
           "OK: HRTF profile 'room' set to '" + room + "'"},
          // Two lines of a reply travel as one, the line feed escaped.
          {R"({"action":"hrir_list"})", "  default -> assets/hrtf/IRC_1002_C.bin\\n* room -> " + room},
          {R"({"action":"hrir_profile","name":"nowhere"})", "Error: HRTF profile 'nowhere' not found"},
          {R"({"action":"hrir_profile","file":"/no/such/file.bin"})", "Error: HRTF file '/no/such/file.bin' not found"},
          {R"({"action":"hrir_profile"})", "OK: HRTF profile 'default' activated (assets/hrtf/IRC_1002_C.bin)"},
          {R"({"action":"hrir_list"})", "* default -> assets/hrtf/IRC_1002_C.bin\\n  room -> " + room},
      });
}

TEST(HrirEndToEnd, TheEnvironmentNamesTheDefaultProfilesFile) {
  EngineOptions opt;
  // Nothing here creates this file; the listing is expected to show the path as configured.
  opt.set_env["VELMORA_HRTF_PATH"] = "/opt/spheres/head.bin";
  EngineProcess engine(opt);
  VELMORA_START_ENGINE(engine);
  run_exchanges(engine, {{R"({"action":"hrir_list"})", "* default -> /opt/spheres/head.bin"}});
}

TEST(Vst3EndToEnd, EveryVst3ActionAnswersHostingDisabled) {
  EngineProcess engine;
  VELMORA_START_ENGINE(engine);
  const std::string disabled = "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'";
  run_exchanges(engine, {
                            {R"({"action":"vst3_get"})", disabled},
                            {R"({"action":"vst3_set","name":"t","vst3_param":"gain","vst3_value":0.5})", disabled},
                            {R"({"action":"vst3_param","vst3_param":"gain"})", disabled},
                            {R"({"action":"vst3_params","name":"t"})", disabled},
                        });
}

}  // namespace
}  // namespace velmora::test

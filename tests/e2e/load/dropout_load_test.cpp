// A looping tone on a machine with every core busy (one busy loop per
// processor, at normal priority): the recorded monitor holds no silent
// stretch longer than 5 ms over 20 seconds, with the audio thread at
// real-time priority and without it. This program runs alone (RUN_SERIAL),
// so no other sound test records beside its load.
#include <cstdio>

#include "e2e/play_e2e_support.hpp"
#include "support/cpu_load.hpp"

namespace velmora::test {
namespace {

class DropoutsUnderLoad : public PlayE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_REALTIME"] = GetParam();
    return o;
  }
};

TEST_P(DropoutsUnderLoad, LoopingToneHasNoSilentStretchOverFiveMilliseconds) {
  const std::string file = tone("tone.wav", 440.0, 1.0);
  CpuLoad load;
  ASSERT_GT(load.size(), 0u);
  std::string started;
  const std::vector<float> heard = record(
      [&] {
        started = req(R"({"action":"loop","name":"hum","file":)" + q(file) + "}");
        std::this_thread::sleep_for(20500ms);
      },
      100ms);
  EXPECT_EQ(started.rfind("OK: loop 'hum'", 0), 0u) << started;
  const std::string status = req(R"({"action":"status"})");
  ASSERT_GT(heard.size(), 20u * 48000) << "the tone was heard for less than 20 s; " << status;

  const auto gaps = silent_stretches(heard, 48000, 0.005);
  std::string listing;
  for (const auto& [at, length] : gaps) {
    char line[64];
    std::snprintf(line, sizeof line, " %.1f ms at %.3f s;", length * 1000.0, at);
    listing += line;
  }
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " silent stretches over 5 ms with " << load.size()
                            << " busy loops:" << listing << " engine " << status;
  // Still the tone, at its level.
  const std::vector<float> second(heard.begin() + 48000, heard.begin() + 96000);
  EXPECT_NEAR(dominant_frequency(second, 48000, 400, 480, 0.5), 440.0, 1.0);
  EXPECT_NEAR(peak(second), 0.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Priorities, DropoutsUnderLoad, ::testing::Values("1", "0"),
                         [](const auto& info) { return std::string(info.param[0] == '1' ? "RealTime" : "Normal"); });

}  // namespace
}  // namespace velmora::test

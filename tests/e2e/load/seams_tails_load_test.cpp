// What users hear, with every core busy (one busy loop per processor): music
// seams leave no silence, an effect's tail rings out after its clip, and a
// start right after a stop under the same name is heard.
#include "e2e/play_e2e_support.hpp"
#include "support/cpu_load.hpp"

namespace velmora::test {
namespace {

// The audio thread at real-time priority, as a busy machine needs it (see
// the dropout test: without it the output itself underruns under this load).
class UnderLoad : public PlayE2E {
 protected:
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_REALTIME"] = "1";
    return o;
  }
};

TEST_F(UnderLoad, MusicSeamsLeaveNoSilence) {
  const std::string intro = tone("intro.wav", 330.0, 0.5, 0.3), main = tone("main.wav", 660.0, 0.4, 0.3),
                    outro = tone("outro.wav", 990.0, 0.3, 0.3);
  CpuLoad load;
  ASSERT_GT(load.size(), 0u);
  std::string reply;
  const auto heard = record(
      [&] {
        reply = req(R"({"action":"music","name":"m","loop":false,"intro":)" + q(intro) + R"(,"main":)" + q(main) +
                    R"(,"outro":)" + q(outro) + "}");
        std::this_thread::sleep_for(1500ms);
      },
      200ms);
  EXPECT_EQ(reply, "OK: music 'm' starting intro then main (outro armed)");
  // The three parts back to back: 1.2 s of sound, without a silent millisecond.
  EXPECT_NEAR(sounding_seconds(heard), 1.2, 0.01);
  std::string gaps;
  for (const auto& [at, length] : silent_stretches(heard, 48000, 0.001, 0.002))
    gaps += " " + std::to_string(length * 1000.0) + " ms at " + std::to_string(at) + " s;";
  EXPECT_EQ(gaps, "") << "silent stretches from the intro's first frame to the outro's last";
  EXPECT_NEAR(dominant_frequency(slice(heard, 0.55, 0.85), 48000, 100, 2000, 1), 660.0, 5.0);
  EXPECT_NEAR(dominant_frequency(slice(heard, 0.95, 1.15), 48000, 100, 2000, 1), 990.0, 5.0);
}

TEST_F(UnderLoad, AReverbTailAndARestartAreHeard) {
  const auto click = *dir / "click.wav";
  {
    const auto mono = sine(1000.0, 48000, 0.03, 0.1);
    std::vector<float> lr(2 * mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
    write_wav(click, lr, 48000, 2);
  }
  const std::string a = tone("a.wav", 440.0, 1.0, 0.3), b = tone("b.wav", 660.0, 1.0, 0.3);
  ASSERT_EQ(req(R"({"action":"effect","name":"master","effect":"reverb"})"),
            "OK: master effect 'reverb' applied to all tracks");
  CpuLoad load;
  ASSERT_GT(load.size(), 0u);
  const auto tail =
      record([&] { req(R"({"action":"play","name":"click","file":)" + q(click.string()) + "}"); }, 1500ms, 1e-4);
  ASSERT_FALSE(tail.empty()) << "the click was not heard";
  EXPECT_GT(sounding_seconds(tail, 1e-3), 0.5) << "its tail rings on";
  ASSERT_EQ(req(R"({"action":"effect_off","name":"master"})"), "OK: master effects cleared");
  ASSERT_EQ(req(R"({"action":"loop","name":"L","file":)" + q(a) + "}"), "OK: loop 'L' started");
  std::string stopped, started;
  const auto again = record(
      [&] {
        stopped = req(R"({"action":"stop","name":"L"})");
        started = req(R"({"action":"loop","name":"L","file":)" + q(b) + "}");
        std::this_thread::sleep_for(600ms);
      },
      100ms);
  EXPECT_EQ(stopped, "OK: stopped 1 track(s)");
  EXPECT_EQ(started, "OK: loop 'L' started");
  ASSERT_GT(again.size(), 48000u / 2);
  EXPECT_NEAR(
      dominant_frequency(slice(again, again.size() / 48000.0 - 0.4, again.size() / 48000.0 - 0.1), 48000, 100, 2000, 1),
      660.0, 5.0);
}

}  // namespace
}  // namespace velmora::test

// Playing, looping and stopping tracks through the socket, heard on the null
// sink's monitor.
#include <functional>

#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

TEST_F(PlayE2E, PlayIsHeardAtItsLevelAndFrequency) {
  const auto file = tone("t.wav", 440.0, 1.5, 0.5);
  std::string reply;
  auto x = record([&] { reply = req("{\"action\":\"play\",\"name\":\"t\",\"file\":" + q(file) + ",\"volume\":0.5}"); },
                  2000ms);
  EXPECT_EQ(reply, "OK: play 't' started");
  ASSERT_GT(x.size(), 48000u);
  const auto mid = slice(x, 0.3, 1.2);
  EXPECT_NEAR(peak(mid), 0.25, 0.02);
  EXPECT_NEAR(dominant_frequency(mid, 48000, 100, 2000), 440.0, 2.0);
  // Ends with the clip.
  EXPECT_NEAR(sounding_seconds(x), 1.5, 0.1);
}

TEST_F(PlayE2E, LoopKeepsSoundingPastTheClip) {
  const auto file = tone("l.wav", 660.0, 0.3, 0.4);
  std::string reply;
  auto x = record([&] { reply = req("{\"action\":\"loop\",\"name\":\"l\",\"file\":" + q(file) + "}"); }, 1500ms);
  EXPECT_EQ(reply, "OK: loop 'l' started");
  ASSERT_GT(x.size(), 48000u);
  const auto late = slice(x, 0.9, 1.2);
  EXPECT_NEAR(peak(late), 0.4, 0.05);
  EXPECT_NEAR(dominant_frequency(late, 48000, 100, 2000), 660.0, 3.0);
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"l\"}"), "OK: stopped 1 track(s)");
}

TEST_F(PlayE2E, FadeInRisesLinearly) {
  const auto file = tone("f.wav", 2000.0, 3.0, 0.8);
  auto x = record([&] { req("{\"action\":\"play\",\"name\":\"f\",\"file\":" + q(file) + ",\"fadein\":1.0}"); }, 1800ms,
                  0.002);
  ASSERT_GT(x.size(), 60000u);
  const auto env = envelope(x, 5.0);
  // Level at 25, 50 and 75 % of the fade, measured from the first sample.
  for (double p : {0.25, 0.5, 0.75}) {
    const std::size_t i = static_cast<std::size_t>(p * 1000.0 / 5.0);
    ASSERT_LT(i, env.size());
    EXPECT_NEAR(env[i], 0.8 * p, 0.06) << p;
  }
  EXPECT_NEAR(env[static_cast<std::size_t>(1300 / 5)], 0.8, 0.03);
}

TEST_F(PlayE2E, FadingStopFallsLinearlyThenTheTrackIsGone) {
  const auto file = tone("s.wav", 2000.0, 5.0, 0.8);
  std::string stop_reply;
  auto x = record(
      [&] {
        req("{\"action\":\"play\",\"name\":\"s\",\"file\":" + q(file) + "}");
        std::this_thread::sleep_for(500ms);
        stop_reply = req("{\"action\":\"stop\",\"name\":\"s\",\"fadeout\":1.0}");
      },
      1800ms);
  EXPECT_EQ(stop_reply, "OK: stopped 1 track(s)");
  const auto env = envelope(x, 5.0);
  const auto start = first_time(env, 5.0, 0.8 * 0.97, false, 20);
  ASSERT_TRUE(start);
  const std::size_t s0 = static_cast<std::size_t>(*start * 200.0);
  const auto t75 = first_time(env, 5.0, 0.8 * 0.75, false, s0);
  const auto t25 = first_time(env, 5.0, 0.8 * 0.25, false, s0);
  const auto t0 = first_time(env, 5.0, 0.005, false, s0);
  ASSERT_TRUE(t75 && t25 && t0);
  EXPECT_NEAR(*t25 - *t75, 0.5, 0.05);
  EXPECT_NEAR(*t0 - *start, 1.0, 0.08);
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"s\"}"), "Error: 's' not found");
}

TEST_F(PlayE2E, DurationEndsThePlayOnTime) {
  const auto file = tone("d.wav", 1000.0, 5.0, 0.5);
  std::string reply;
  auto x = record(
      [&] { reply = req("{\"action\":\"play\",\"name\":\"d\",\"file\":" + q(file) + ",\"play_duration\":1.0}"); },
      1800ms);
  EXPECT_EQ(reply, "OK: play 'd' started for 1.0s");
  EXPECT_NEAR(sounding_seconds(x), 1.0, 0.06);
}

TEST_F(PlayE2E, HardStopIsSilentWithinAPeriodAndTheDeClickRamp) {
  const auto file = tone("h.wav", 2000.0, 5.0, 0.8);
  auto x = record(
      [&] {
        req("{\"action\":\"play\",\"name\":\"h\",\"file\":" + q(file) + "}");
        std::this_thread::sleep_for(600ms);
        req("{\"action\":\"stop\",\"name\":\"h\"}");
      },
      800ms);
  const auto env = envelope(x, 1.0);
  const auto fall = first_time(env, 1.0, 0.8 * 0.9, false, 100);
  ASSERT_TRUE(fall);
  const auto silent = first_time(env, 1.0, 0.005, false, static_cast<std::size_t>(*fall * 1000.0));
  ASSERT_TRUE(silent);
  // One output period (256 frames) plus 5 ms.
  EXPECT_LE(*silent - *fall, 256.0 / 48000.0 + 0.005 + 0.001);
}

TEST_F(PlayE2E, SoftStopPlaysOutAndFreesTheName) {
  const auto file = tone("p.wav", 1000.0, 1.0, 0.5);
  std::string soft, again;
  auto x = record(
      [&] {
        req("{\"action\":\"play\",\"name\":\"p\",\"file\":" + q(file) + "}");
        std::this_thread::sleep_for(300ms);
        soft = req("{\"action\":\"stop\",\"name\":\"p\",\"soft_stop\":true}");
        // The name is free at once.
        again = req("{\"action\":\"stop\",\"name\":\"p\"}");
      },
      1500ms);
  EXPECT_EQ(soft, "OK: soft stopped 1 track(s)");
  EXPECT_EQ(again, "Error: 'p' not found");
  EXPECT_NEAR(sounding_seconds(x), 1.0, 0.06);
  EXPECT_EQ(req("{\"action\":\"play\",\"name\":\"p\",\"file\":" + q(file) + "}"), "OK: play 'p' started");
}

TEST_F(PlayE2E, SoftStopOfALoopEndsAtTheEndOfItsPass) {
  const auto file = tone("lp.wav", 1000.0, 0.4, 0.5);
  auto x = record(
      [&] {
        req("{\"action\":\"loop\",\"name\":\"lp\",\"file\":" + q(file) + "}");
        std::this_thread::sleep_for(900ms);
        req("{\"action\":\"stop\",\"name\":\"lp\",\"soft_stop\":true}");
      },
      1200ms);
  const double len = sounding_seconds(x);
  // Stopped during the third pass (0.8 to 1.2 s): the pass plays out.
  EXPECT_GT(len, 0.85);
  EXPECT_LT(len, 1.3);
}

TEST_F(PlayE2E, ReplacingByNameSwitchesTheSound) {
  const auto a = tone("a.wav", 440.0, 4.0, 0.5);
  const auto b = tone("b.wav", 880.0, 4.0, 0.5);
  std::string r1, r2, r3;
  auto x = record(
      [&] {
        r1 = req("{\"action\":\"play\",\"name\":\"r\",\"file\":" + q(a) + "}");
        std::this_thread::sleep_for(600ms);
        r2 = req("{\"action\":\"play\",\"name\":\"r\",\"file\":" + q(b) + "}");
        r3 = req("{\"action\":\"play\",\"name\":\"r\",\"file\":" + q(b) + ",\"replace\":true}");
        std::this_thread::sleep_for(800ms);
        req("{\"action\":\"stop\",\"name\":\"r\"}");
      },
      300ms);
  EXPECT_EQ(r1, "OK: play 'r' started");
  EXPECT_EQ(r2, "Error: 'r' already exists");
  EXPECT_EQ(r3, "OK: play 'r' started");
  const auto before = slice(x, 0.1, 0.5);
  const auto after = slice(x, 1.0, 1.3);
  EXPECT_NEAR(dominant_frequency(before, 48000, 100, 2000), 440.0, 2.0);
  EXPECT_NEAR(dominant_frequency(after, 48000, 100, 2000), 880.0, 2.0);
  EXPECT_LT(goertzel_power(after, 48000, 440.0), 0.01 * goertzel_power(after, 48000, 880.0));
}

TEST_F(PlayE2E, StopWhileAStartOfTheNameIsLoading) {
  // A long clip takes a while to load; a stop sent meanwhile finds nothing
  // or stops the new instance, and either way the map stays consistent.
  const auto big = tone("big.wav", 500.0, 60.0, 0.3);
  auto c1 = LineClient::connect(*engine);
  auto c2 = LineClient::connect(*engine);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->send("{\"action\":\"play\",\"name\":\"race\",\"file\":" + q(big) + "}\n"));
  const auto stop = c2->request("{\"action\":\"stop\",\"name\":\"race\"}", 20s);
  const auto start = c1->read_line(20s);
  ASSERT_TRUE(stop && start);
  EXPECT_EQ(*start, "OK: play 'race' started");
  std::this_thread::sleep_for(300ms);
  const std::string later = req("{\"action\":\"stop\",\"name\":\"race\"}");
  if (*stop == "Error: 'race' not found")
    EXPECT_EQ(later, "OK: stopped 1 track(s)");
  else {
    EXPECT_EQ(*stop, "OK: stopped 1 track(s)");
    EXPECT_EQ(later, "Error: 'race' not found");
  }
}

TEST_F(PlayE2E, RepliesByTable) {
  const auto file = tone("x.wav", 440.0, 2.0, 0.1);
  const auto tap = (*dir / "tap.wav").string();
  struct Case {
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      {"{\"action\":\"play\",\"name\":\"x\",\"file\":\"/no/such.wav\"}", "Error: file not found: /no/such.wav"},
      {"{\"action\":\"play\",\"name\":\"x\",\"file\":" + q(file) + "}", "OK: play 'x' started"},
      {"{\"action\":\"loop\",\"name\":\"x\",\"file\":" + q(file) + "}", "Error: 'x' already exists"},
      {"{\"action\":\"play\",\"name\":\"y\",\"file\":" + q(file) + ",\"time_stretch\":2,\"stream\":true}",
       "Error: time_stretch/formant not supported in streaming mode"},
      {"{\"action\":\"play\",\"name\":\"y\",\"file\":" + q(file) + ",\"play_duration\":-4}", "OK: play 'y' started"},
      {"{\"action\":\"tap\",\"tap_file\":" + q(tap) + ",\"tap_frames\":0}",
       "OK: tap wrote 1 frames to " + tap + " (sr=48000)"},
      {"{\"action\":\"stop\",\"name\":\"nope\"}", "Error: 'nope' not found"},
      {"{\"action\":\"stop\",\"name\":\"zz*\"}", "OK: nothing to stop"},
      {"{\"action\":\"stop\",\"name\":\"all\",\"fadeout\":0.2}", "OK: stopped 2 track(s)"},
      {"{\"action\":\"stop\",\"soft_stop\":true}", "OK: nothing to stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req(c.request), c.reply) << c.request;
    if (c.request.find("fadeout") != std::string::npos) std::this_thread::sleep_for(500ms);
  }
}

class PlayStreamE2E : public PlayE2E {
 protected:
  TempDir bin{"velmora-ytd"};
  std::string program;
  EngineOptions options() override {
    // A fake yt-dlp that writes a tone file to its standard output.
    const auto clip = bin / "clip.wav";
    const auto mono = sine(750.0, 48000, 1.0, 0.5);
    write_wav(clip, mono, 48000, 1);
    program = (bin / "yt-dlp").string();
    std::ofstream(program) << "#!/bin/sh\nexec cat '" << clip.string() << "'\n";
    ::chmod(program.c_str(), 0755);
    EngineOptions o;
    o.set_env["VELMORA_YTDLP_BIN"] = program;
    return o;
  }
};

TEST_F(PlayStreamE2E, WebVideoStreamIsHeard) {
  std::string reply;
  auto x = record(
      [&] { reply = req("{\"action\":\"play\",\"name\":\"yt\",\"file\":\"https://youtu.be/abc\",\"stream\":true}"); },
      1500ms);
  EXPECT_EQ(reply, "OK: play 'yt' started");
  ASSERT_GT(x.size(), 24000u);
  const auto mid = slice(x, 0.2, 0.8);
  EXPECT_NEAR(dominant_frequency(mid, 48000, 100, 2000), 750.0, 2.0);
  EXPECT_NEAR(peak(mid), 0.5, 0.03);
  EXPECT_NEAR(sounding_seconds(x), 1.0, 0.08);
}

}  // namespace
}  // namespace velmora::test

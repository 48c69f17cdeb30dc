// Speech and the media-player control through the real socket, with a fake
// `say` and a fake `playerctl` first on the engine's search path; what is
// spoken is measured on the recorded monitor of a private null sink.
#include <cmath>

#include "engine/speech/fake_programs.hpp"
#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

// One sounding stretch of a recording.
struct Segment {
  double start = 0, end = 0;  // seconds from the recording's first sound
  double freq = 0;
};

// The recorder can fall behind on a loaded machine and lose the end of a
// recording when it is stopped, so every recording runs well past the sound.
class SpeechE2E : public PlayE2E {
 protected:
  EngineOptions options() override {
    write_program(*dir, "say", kFakeSay);
    write_program(*dir, "playerctl", kFakePlayerctl);
    EngineOptions o;
    const char* path = std::getenv("PATH");
    o.set_env["PATH"] = dir->path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.set_env["FAKE_LOG"] = log().string();
    o.set_env["SPEECH_TMPDIR"] = dir->path().string();
    o.set_env["FAKE_PC_volume"] = "0.3";
    return o;
  }
  std::filesystem::path log() const { return *dir / "programs.log"; }
  std::size_t say_runs() { return logged_runs(log()).size(); }
  void wait_say_runs(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (say_runs() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(say_runs(), n);
  }
  std::string speak(const std::string& fields) { return req(R"({"action":"speak",)" + fields + "}"); }

  // Stretches above `level` in 4 ms windows, split at silences of 8 ms or
  // more, each with its dominant frequency.
  static std::vector<Segment> segments(const std::vector<float>& x, double level = 0.1) {
    const double ms = 4.0;
    const auto env = envelope(x, ms);
    std::vector<Segment> out;
    std::size_t i = 0;
    while (i < env.size()) {
      if (env[i] < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      std::size_t quiet = 0;
      while (j < env.size() && quiet < 2) {
        quiet = env[j] < level ? quiet + 1 : 0;
        ++j;
      }
      const std::size_t last = j - quiet;  // one past the last loud window
      Segment s;
      s.start = i * ms / 1000.0;
      s.end = last * ms / 1000.0;
      if (s.end - s.start > 0.05) {
        const auto mid = slice(x, s.start + 0.01, s.end - 0.01);
        s.freq = dominant_frequency(mid, 48000, 100, 2000, 5);
        out.push_back(s);
      }
      i = j;
    }
    return out;
  }
};

TEST_F(SpeechE2E, ASpokenUtteranceIsHeard) {
  std::string reply;
  const auto x = record([&] { reply = speak(R"("text":"tone 660 0.4")"); }, 2500ms);
  EXPECT_EQ(reply, "OK: queued speech on 'speech' (voice=Samantha, rate=200.0)");
  const auto seg = segments(x);
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_NEAR(seg[0].freq, 660, 5);
  EXPECT_NEAR(seg[0].end - seg[0].start, 0.4, 0.02);
  EXPECT_NEAR(peak(slice(x, 0.05, 0.3)), 0.5, 0.03);
  // The engine ran the program exactly as it should.
  const auto runs = logged_runs(log());
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 10u);
  EXPECT_EQ(runs[0][0], "-v");
  EXPECT_EQ(runs[0][1], "Samantha");
  EXPECT_EQ(runs[0][3], "200");
  EXPECT_EQ(runs[0][9], "tone 660 0.4");
  EXPECT_EQ(logged_modes(log()), (std::vector<std::string>{"600"}));
}

TEST_F(SpeechE2E, QueuedJobsFollowOneAnotherAndAReplayRunsNoSay) {
  // Synthesized once first, so the queued ones come from the cache.
  for (const char* t : {"300 0.3", "700 0.3", "1500 0.3"})
    ASSERT_EQ(speak(R"("name":"warm","text":")" + std::string(t) + R"(","interrupt":true)").rfind("OK: ", 0), 0u);
  wait_say_runs(3);
  ASSERT_EQ(req(R"({"action":"speech_stop","name":"warm"})"), "OK: stopped speech 'warm'");
  std::this_thread::sleep_for(300ms);
  // Each job at its own level (peaks 0.5, 0.25, 0.125), so that the three
  // are told apart also when one follows the other with next to no gap.
  const auto x = record(
      [&] {
        speak(R"("name":"q","text":"300 0.3","volume":1.0)");
        speak(R"("name":"q","text":"700 0.3","volume":0.5)");
        speak(R"("name":"q","text":"1500 0.3","volume":0.25)");
      },
      3000ms, 0.05);
  EXPECT_EQ(say_runs(), 3u) << "a replay ran the speech program";
  // The level class of each 4 ms window; each utterance is the longest run
  // of its class (the de-click ramp at an onset passes through lower levels).
  const std::size_t w = 192;
  std::vector<int> cls;
  for (std::size_t k = 0; (k + 1) * w <= x.size(); ++k) {
    const double p = peak(slice(x, k * 0.004, (k + 1) * 0.004));
    cls.push_back(p > 0.375 ? 0 : p > 0.1875 ? 1 : p > 0.06 ? 2 : -1);
  }
  std::optional<std::size_t> first[3], last[3];
  for (std::size_t k = 0; k < cls.size();) {
    std::size_t e = k;
    while (e < cls.size() && cls[e] == cls[k]) ++e;
    const int c = cls[k];
    if (c >= 0 && (!first[c] || e - k > *last[c] + 1 - *first[c])) {
      first[c] = k;
      last[c] = e - 1;
    }
    k = e;
  }
  const double want[] = {300, 700, 1500};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first[i]) << "the " << want[i] << " Hz utterance was not heard";
    const double from = *first[i] * 0.004, to = (*last[i] + 1) * 0.004;
    EXPECT_NEAR(to - from, 0.3, 0.012) << want[i] << " Hz";
    EXPECT_NEAR(dominant_frequency(slice(x, from + 0.02, to - 0.02), 48000, 100, 2000, 5), want[i], 10);
  }
  // In order, each within one 30 ms tick plus one output period (5.3 ms) of
  // the previous end, give or take the 4 ms windows at both ends.
  for (int i = 1; i < 3; ++i) {
    EXPECT_GT(*first[i], *last[i - 1]) << want[i];
    const double gap = (static_cast<double>(*first[i]) - static_cast<double>(*last[i - 1] + 1)) * 0.004;
    EXPECT_LE(gap, 0.030 + 0.0054 + 0.008) << want[i];
  }
}

TEST_F(SpeechE2E, AnInterruptCutsTheUtteranceAndDropsTheWaitingJobs) {
  std::vector<std::string> replies;
  const auto x = record(
      [&] {
        replies.push_back(speak(R"("name":"i","text":"300 1.5")"));
        replies.push_back(speak(R"("name":"i","text":"700 0.3")"));
        replies.push_back(speak(R"("name":"i","text":"1500 0.3")"));
        std::this_thread::sleep_for(600ms);
        replies.push_back(speak(R"("name":"i","text":"1000 0.3","interrupt":true)"));
      },
      2500ms);
  for (const auto& r : replies) EXPECT_EQ(r, "OK: queued speech on 'i' (voice=Samantha, rate=200.0)");
  const auto seg = segments(x);
  ASSERT_EQ(seg.size(), 2u);
  EXPECT_NEAR(seg[0].freq, 300, 10);
  EXPECT_LT(seg[0].end - seg[0].start, 1.0) << "the first utterance was not cut";
  EXPECT_NEAR(seg[1].freq, 1000, 10);
  EXPECT_EQ(say_runs(), 2u);
}

TEST_F(SpeechE2E, AnInterruptDuringAnUninterruptibleUtterancePlaysNext) {
  const auto x = record(
      [&] {
        speak(R"("name":"u","text":"300 0.8","uninterruptible":true)");
        speak(R"("name":"u","text":"700 0.3")");
        std::this_thread::sleep_for(200ms);
        speak(R"("name":"u","text":"1500 0.3","interrupt":true)");
      },
      3500ms);
  const auto seg = segments(x);
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_NEAR(seg[0].freq, 300, 10);
  EXPECT_NEAR(seg[0].end - seg[0].start, 0.8, 0.02) << "the uninterruptible utterance was cut";
  EXPECT_NEAR(seg[1].freq, 1500, 10);
  EXPECT_NEAR(seg[2].freq, 700, 10);
}

TEST_F(SpeechE2E, SpeechVolumeScalesLaterUtterances) {
  const auto loud = record([&] { speak(R"("name":"v","text":"440 0.4")"); }, 2000ms);
  EXPECT_EQ(req(R"({"action":"speech_volume","volume":0.5})"), "OK: global speech volume=0.5");
  const auto quiet = record([&] { speak(R"("name":"v","text":"440 0.4")"); }, 2000ms);
  const double a = rms(slice(loud, 0.05, 0.35)), b = rms(slice(quiet, 0.05, 0.35));
  ASSERT_GT(a, 0.1);
  ASSERT_GT(b, 0.0);
  EXPECT_NEAR(20 * std::log10(b / a), -6.0, 1.0);
  EXPECT_EQ(say_runs(), 1u);
}

TEST_F(SpeechE2E, AJobThatFailsIsReportedOnStandardErrorAndTheNextPlays) {
  std::string first;
  const auto x = record(
      [&] {
        first = speak(R"("name":"e","text":"700 0.3","effect":"nonsense")");
        speak(R"("name":"e","text":"700 0.3","effect":"lowpass","cutoff":20000)");
      },
      2500ms);
  EXPECT_EQ(first, "OK: queued speech on 'e' (voice=Samantha, rate=200.0)");
  EXPECT_NE(engine->stderr_text().find("speech 'e': Error: unknown effect 'nonsense'"), std::string::npos)
      << engine->stderr_text();
  const auto seg = segments(x);
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_NEAR(seg[0].freq, 700, 10);
  EXPECT_EQ(say_runs(), 1u) << "the clip of the failed job was not cached";
}

// Without the speech program an uncached utterance is refused at once; one
// already synthesized still plays from the cache.
TEST_F(SpeechE2E, WithoutTheSpeechProgramOnlyACachedUtterancePlays) {
  ASSERT_EQ(speak(R"("name":"c","text":"500 0.3")").rfind("OK: ", 0), 0u);
  wait_say_runs(1);
  std::this_thread::sleep_for(600ms);
  std::filesystem::remove(*dir / "say");
  std::string refused, cached;
  const auto x = record(
      [&] {
        refused = speak(R"("name":"c","text":"900 0.3")");
        cached = speak(R"("name":"c","text":"500 0.3")");
      },
      2000ms);
  EXPECT_EQ(refused, "Error: speech synthesiser 'say' not found on the search path");
  EXPECT_EQ(cached, "OK: queued speech on 'c' (voice=Samantha, rate=200.0)");
  // The same text at another rate is another utterance.
  EXPECT_EQ(speak(R"("name":"c","text":"500 0.3","rate":150)"),
            "Error: speech synthesiser 'say' not found on the search path");
  const auto seg = segments(x);
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_NEAR(seg[0].freq, 500, 10);
  EXPECT_EQ(say_runs(), 1u);
}

TEST_F(SpeechE2E, RepliesThroughTheSocket) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"action":"speech_list"})", "No speech instances"},
      {R"({"action":"speak_list"})", "No speech instances"},
      {R"({"action":"speak"})", "Error: text is required for speak"},
      {R"({"action":"speech","text":"a\u0000b"})", "Error: speech text contains a NUL character"},
      {R"({"action":"speech_new","name":"n","voice":"Alex","rate":150})",
       "OK: speech instance 'n' ready (voice=Alex, rate=150.0)"},
      {R"({"action":"speech_set","name":"n","rate":30})", "OK: speech 'n' set to voice=Alex rate=30.0"},
      {R"({"action":"speech_list"})", "n voice=Alex rate=30.0"},
      {R"({"action":"speech_set"})", "Error: speech name is required"},
      {R"({"action":"speak_stop","name":"n"})", "OK: stopped speech 'n'"},
      {R"({"action":"speech_clear","name":"n"})", "OK: cleared speech queue 'n'"},
      {R"({"action":"speech_stop","name":"none"})", "Error: speech instance 'none' not found"},
      {R"({"action":"speak_kill","name":"n"})", "OK: killed speech 'n'"},
      {R"({"action":"speech_voices"})",
       "Say voices:\\nSay voices unavailable on this platform\\n\\nNative voices:\\nNative voices unsupported on this "
       "platform"},
      {R"({"action":"speech_volume"})", "OK: global speech volume=1"},
      {R"({"action":"speak_native","text":"hi"})", "Error: native speech is only supported on macOS/Windows"},
      {R"({"action":"speech_native_set"})", "Error: speech name is required"},
      {R"({"action":"speech_native_stop","name":"n"})", "Error: native speech instance 'n' not found"},
      {R"({"action":"speech_native_kill"})", "Error: speech name is required"},
      {R"({"action":"speech_native_list"})", "No native speech instances"},
      {R"({"action":"nvda","text":" "})", "Error: nvda requires <text>"},
      {R"({"action":"spotify"})", "Error: spotify requires a subcommand (play|pause|toggle|next|prev|status|volume)"},
      {R"({"action":"spotify","param":"NEXT"})", "OK: Spotify next track"},
      {R"({"action":"spotify","option":"volume","volume":0.25})", "OK: Spotify volume set to 25%"},
      {R"({"action":"spotify","name":"volume"})", "Spotify volume: 30%"},
      {R"({"action":"spotify","name":"","param":"play"})",
       "Error: spotify requires a subcommand (play|pause|toggle|next|prev|status|volume)"},
      {R"({"action":"speak_clear"})", "Error: unknown action 'speak_clear'"},
  };
  for (const auto& c : cases) EXPECT_EQ(req(c.request), c.reply) << c.request;
  const auto runs = logged_runs(log());
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-p", "spotify", "next"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-p", "spotify", "volume", "0.250"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"-p", "spotify", "volume"}));
}

}  // namespace
}  // namespace velmora::test

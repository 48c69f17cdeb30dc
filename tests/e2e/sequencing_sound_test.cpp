// What crossfades, track lists, music, background playlists and time-resume
// sound like, measured on the recorded monitor of a private sound server.
#include <algorithm>
#include <regex>

#include "support/cpu_load.hpp"
#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

// The frequency of a channel over [from, from + seconds) of a recording.
double frequency_at(const std::vector<float>& stereo, int ch, double from, double seconds) {
  return zero_crossing_frequency(
      channel(stereo, ch, static_cast<std::size_t>(from * 48000), static_cast<std::size_t>(seconds * 48000)));
}

class SequencingSound : public EngineWithSound {
 protected:
  // Keeps the output flowing with a tone on the right only, so that the
  // left channel holds just what a test plays there.
  void warm_up() {
    write_wav(path("warm.wav"), sine(220, 1.0, 0.3f), 1, 48000);
    ASSERT_EQ(request(R"({"action":"loop","name":"warm","pan":1,"file":")" + path("warm.wav") + R"("})"),
              "OK: loop 'warm' started");
    ASSERT_TRUE(wait_for_sound()) << "the output never flowed";
  }
  std::string tone(const std::string& name, double freq, double seconds, float amp = 0.3f) {
    write_wav(path(name), sine(freq, seconds, amp), 1, 48000);
    return path(name);
  }
};

TEST_F(SequencingSound, CrossfadeHandsTheLevelOverLinearly) {
  const std::string a = tone("a.wav", 440, 1.0), b = tone("b.wav", 660, 1.0);
  // The old track plays on the left, the new one on the right.
  ASSERT_EQ(request(R"({"action":"loop","name":"a","pan":-1,"file":")" + a + R"("})"), "OK: loop 'a' started");
  ASSERT_TRUE(wait_for_sound());
  MonitorRecording rec(pulse_, pulse_.dir() + "/crossfade.raw");
  ASSERT_TRUE(rec.wait_for(0.4));
  ASSERT_EQ(
      request(R"({"action":"crossfade","from":"a","to":"b","duration":1,"target_pan":1,"to_file":")" + b + R"("})"),
      "OK: crossfading 1 track(s) -> 'b' over 1.0s");
  ASSERT_TRUE(rec.wait_for(0.4 + 1.8));
  const auto s = rec.finish();
  const auto left = envelope(s, 0), right = envelope(s, 1);
  const double full = 0.3 / std::sqrt(2.0);
  ASSERT_NEAR(left[10], full, 0.02);
  // The old level falls from full to nothing over 1 s (it passes 97 % 30 ms
  // after its start).
  const std::size_t fall = first_window(left, 0.97 * full, 10, true);
  ASSERT_LT(fall + 110, left.size()) << "the old track never faded";
  const std::size_t t0 = fall - 3;
  for (int pct : {25, 50, 75}) EXPECT_NEAR(left[t0 + pct] / full, 1.0 - pct / 100.0, 0.06) << "old at " << pct;
  EXPECT_LT(left[t0 + 110], 0.01 * full);
  // The new level rises from nothing to full over 1 s (it passes 3 % 30 ms
  // after its start).
  const std::size_t rise = first_window(right, 0.03 * full);
  ASSERT_LT(rise + 110, right.size()) << "the new track never sounded";
  const std::size_t t1 = rise - 3;
  for (int pct : {25, 50, 75}) EXPECT_NEAR(right[t1 + pct] / full, pct / 100.0, 0.06) << "new at " << pct;
  EXPECT_NEAR(right[t1 + 110] / full, 1.0, 0.04);
  // Both fades run together: the new one starts within 50 ms of the old.
  EXPECT_LE(std::max(t0, t1) - std::min(t0, t1), 5u);
  EXPECT_EQ(request(R"({"action":"list"})").find("'a'"), std::string::npos);
}

TEST_F(SequencingSound, ADelayedListItemStartsOnTime) {
  warm_up();
  const std::string a = tone("a.wav", 440, 0.3), b = tone("b.wav", 660, 0.3);
  MonitorRecording rec(pulse_, pulse_.dir() + "/plays.raw");
  ASSERT_TRUE(rec.wait_for(0.3));
  ASSERT_EQ(request(R"({"action":"plays","plays":[{"name":"a","pan":-1,"file":")" + a +
                    R"("},{"name":"b","pan":-1,"delay":0.75,"file":")" + b + R"("}]})"),
            "OK: play 'a' started\\nOK: scheduled 'b' with 0.75s delay");
  ASSERT_TRUE(rec.wait_for(0.3 + 1.5));
  const auto s = rec.finish();
  const auto left = envelope(s, 0);
  const std::size_t on_a = first_window(left, 0.05);
  ASSERT_LT(on_a, left.size());
  const std::size_t off_a = first_window(left, 0.01, on_a, true);
  const std::size_t on_b = first_window(left, 0.05, off_a);
  ASSERT_LT(on_b, left.size()) << "the delayed item never played";
  EXPECT_NEAR(frequency_at(s, 0, (on_b + 3) * 0.01, 0.2), 660, 5);
  EXPECT_NEAR((static_cast<double>(on_b) - on_a) * 0.01, 0.75, 0.04);
}

TEST_F(SequencingSound, ALayerPlaysEveryMatchAtOnce) {
  warm_up();
  fs::create_directories(path("rain"));
  tone("rain/a.wav", 440, 1.0, 0.2f);
  tone("rain/b.wav", 660, 1.0, 0.2f);
  const std::string pattern = path("rain") + "/*.wav";
  MonitorRecording rec(pulse_, pulse_.dir() + "/layer.raw");
  ASSERT_TRUE(rec.wait_for(0.3));
  ASSERT_EQ(request(R"({"action":"layer","name":"rain","pan":-1,"loop":true,"file":")" + pattern + R"("})"),
            "OK: layered 2 track(s) from pattern '" + pattern + "' as 'rain_*'");
  ASSERT_TRUE(rec.wait_for(0.3 + 1.4));
  const auto s = rec.finish();
  const auto left = envelope(s, 0);
  const std::size_t on = first_window(left, 0.02);
  ASSERT_LT(on + 80, left.size());
  // Two tones of 0.2 together: their powers add.
  EXPECT_NEAR(left[on + 50], 0.2, 0.015);
  // Layer tracks never loop: both end after their 1 s.
  EXPECT_LT(left[left.size() - 10], 0.005);
  const std::string list = request(R"({"action":"list"})");
  EXPECT_EQ(list.find("rain_"), std::string::npos) << list;
}

TEST_F(SequencingSound, MusicPlaysTheIntroThenTheLoopingMainAndTheOutroOnStop) {
  warm_up();
  const std::string intro = tone("intro.wav", 330, 0.5), main = tone("main.wav", 660, 0.4, 0.6f),
                    outro = tone("outro.wav", 990, 0.5, 0.6f);
  MonitorRecording rec(pulse_, pulse_.dir() + "/music.raw");
  ASSERT_TRUE(rec.wait_for(0.3));
  ASSERT_EQ(request(R"({"action":"music","name":"m","volume":0.5,"intro":")" + intro + R"(","main":")" + main +
                    R"(","outro":")" + outro + R"("})"),
            "OK: music 'm' starting intro then main (outro armed)");
  std::this_thread::sleep_for(1500ms);  // the intro, then main three times over
  ASSERT_EQ(request(R"({"action":"stop","name":"m"})"), "OK: stopped 1 track(s)");
  ASSERT_TRUE(rec.wait_for(0.3 + 1.5 + 1.3));
  const auto s = rec.finish();
  const auto left = envelope(s, 0);
  const std::size_t on = first_window(left, 0.02);
  ASSERT_LT(on + 250, left.size());
  const double t = on * 0.01;
  EXPECT_NEAR(frequency_at(s, 0, t + 0.1, 0.3), 330, 3) << "the intro first";
  // The main part follows at once and loops.
  for (double at : {0.6, 1.0, 1.3}) EXPECT_NEAR(frequency_at(s, 0, t + at, 0.08), 660, 8) << "main at " << at;
  // The intro plays whole and the main part follows on the next frame.
  EXPECT_NEAR(frequency_at(s, 0, t + 0.42, 0.06), 330, 8) << "the intro plays whole";
  EXPECT_NEAR(frequency_at(s, 0, t + 0.52, 0.06), 660, 8) << "the main part follows at once";
  // After the stop: the outro once, at the main part's volume (0.5 of 0.6),
  // then silence.
  double outro_at = -1;
  for (double at = t + 1.4; at + 0.04 < s.size() / 96000.0; at += 0.02) {
    if (std::fabs(frequency_at(s, 0, at, 0.04) - 990) < 15) {
      outro_at = at;
      break;
    }
  }
  ASSERT_GT(outro_at, 0) << "no outro";
  EXPECT_NEAR(frequency_at(s, 0, outro_at + 0.1, 0.2), 990, 8);
  const std::size_t o = static_cast<std::size_t>(outro_at * 100);
  ASSERT_LT(o + 75, left.size());
  EXPECT_NEAR(left[o + 20], 0.5 * 0.6 / std::sqrt(2.0), 0.02);
  EXPECT_LT(left[o + 70], 0.005) << "the outro plays once";
}

// Music seams are inaudible: the main part starts on the frame where the
// intro ends, the outro on the frame where the main part's sound ends, at
// its natural end and when a stop silences it.
TEST_F(SequencingSound, MusicSeamsLeaveNoSilence) {
  warm_up();
  const std::string intro = tone("intro.wav", 330, 0.5), main = tone("main.wav", 660, 0.4, 0.6f),
                    outro = tone("outro.wav", 990, 0.3, 0.6f);
  struct Run {
    const char* what;
    bool loop;
  };
  for (const Run& run : {Run{"natural end", false}, Run{"stopped", true}}) {
    SCOPED_TRACE(run.what);
    MonitorRecording rec(pulse_, pulse_.dir() + "/seams_" + std::to_string(run.loop) + ".raw");
    ASSERT_TRUE(rec.wait_for(0.3));
    ASSERT_EQ(
        request(R"({"action":"music","name":"m","volume":0.5,"loop":)" + std::string(run.loop ? "true" : "false") +
                R"(,"intro":")" + intro + R"(","main":")" + main + R"(","outro":")" + outro + R"("})"),
        "OK: music 'm' starting intro then main (outro armed)");
    if (run.loop) {
      std::this_thread::sleep_for(1300ms);
      ASSERT_EQ(request(R"({"action":"stop","name":"m"})"), "OK: stopped 1 track(s)");
    }
    ASSERT_TRUE(rec.wait_for(0.3 + (run.loop ? 2.2 : 1.6)));
    const auto s = rec.finish();
    const auto left = envelope(s, 0);
    const std::size_t on = first_window(left, 0.02);
    ASSERT_LT(on + 100, left.size());
    const double t = on * 0.01;
    // All three parts, in order.
    EXPECT_NEAR(frequency_at(s, 0, t + 0.1, 0.3), 330, 3);
    EXPECT_NEAR(frequency_at(s, 0, t + 0.6, 0.2), 660, 5);
    double outro_at = -1;
    for (double at = t + 0.8; at + 0.04 < s.size() / 96000.0; at += 0.01)
      if (std::fabs(frequency_at(s, 0, at, 0.04) - 990) < 15) {
        outro_at = at;
        break;
      }
    EXPECT_GT(outro_at, 0) << "no outro";
    if (!run.loop) {
      EXPECT_NEAR(outro_at - t, 0.9, 0.03) << "the outro follows the main part's one pass";
    }
    // No silent stretch (below -54 dBFS) longer than 1 ms anywhere from the
    // intro's first frame to the outro's last; each part's own fade-in is
    // shorter.
    std::string gaps;
    for (const auto& [at, length] : test::silent_stretches(channel(s, 0), 48000, 0.001, 0.002))
      gaps += " " + std::to_string(length * 1000.0) + " ms at " + std::to_string(at) + " s;";
    EXPECT_EQ(gaps, "") << "silent stretches from the intro's first frame to the outro's last";
    EXPECT_LT(left.back(), 0.005) << "the outro plays once";
    const std::string list = request(R"({"action":"list"})");
    EXPECT_EQ(list.rfind("m: file=", 0), std::string::npos) << list;
    EXPECT_EQ(list.find("\nm: file="), std::string::npos) << list;
  }
}

TEST_F(SequencingSound, MusicStoppedDuringTheIntroEndsThere) {
  warm_up();
  const std::string intro = tone("intro.wav", 330, 0.6), main = tone("main.wav", 660, 0.4);
  ASSERT_EQ(request(R"({"action":"music","name":"m","intro":")" + intro + R"(","main":")" + main + R"("})"),
            "OK: music 'm' starting intro then main");
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(request(R"({"action":"stop","name":"m"})"), "OK: stopped 1 track(s)");
  std::this_thread::sleep_for(700ms);
  const auto s = record(0.5);
  EXPECT_LT(rms(channel(s, 0)), 0.002) << "the main part must not start";
  EXPECT_EQ(request(R"({"action":"list"})").find("'m'"), std::string::npos);
}

TEST_F(SequencingSound, BackgroundPlaysADirectoryOneFileAfterAnotherWithTheRepeatDelay) {
  warm_up();
  fs::create_directories(path("music"));
  const double freqs[] = {400, 600, 800};
  for (int i = 0; i < 3; ++i) tone("music/" + std::to_string(i) + ".wav", freqs[i], 0.4);
  MonitorRecording rec(pulse_, pulse_.dir() + "/bgm.raw");
  ASSERT_TRUE(rec.wait_for(0.3));
  // The repeat delay runs from the start of each file (where the track's
  // control task anchors it), so with files of 0.4 s and a delay of 0.8 s a
  // new file starts every 0.8 s.
  const std::string reply = request(R"({"action":"bgm","repeat_delay":0.8,"file":")" + path("music") + R"(/"})");
  ASSERT_EQ(reply.rfind("OK: play 'bgm' started", 0), 0u) << reply;
  ASSERT_TRUE(rec.wait_for(0.3 + 3.2));
  const auto s = rec.finish();
  const auto left = envelope(s, 0);
  // Runs of sound: each a whole file of the directory, then a gap.
  struct Run {
    std::size_t from, to;
  };
  std::vector<Run> runs;
  for (std::size_t k = 0; k < left.size();) {
    const std::size_t on = first_window(left, 0.05, k);
    if (on >= left.size()) break;
    const std::size_t off = first_window(left, 0.05, on, true);
    if (off >= left.size()) break;
    runs.push_back({on, off});
    k = off;
  }
  ASSERT_GE(runs.size(), 3u) << "the playlist moved on after each end";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_NEAR((runs[i].to - runs[i].from) * 0.01, 0.4, 0.04) << "file " << i;
    const double f = frequency_at(s, 0, (runs[i].from + 5) * 0.01, 0.3);
    EXPECT_TRUE(std::any_of(std::begin(freqs), std::end(freqs), [&](double g) { return std::fabs(f - g) < 5; }))
        << "file " << i << " at " << f << " Hz";
    if (i > 0) {
      EXPECT_NEAR((runs[i].from - runs[i - 1].from) * 0.01, 0.8, 0.06) << "start of file " << i;
    }
  }
}

TEST_F(SequencingSound, ALoopingClipPausedComesBackWhereElapsedTimePutsIt) {
  // A 10 s marker clip: its frequency tells the position (200 Hz + 100 Hz/s).
  std::vector<float> clip(48000 * 10);
  double phase = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    const double t = i / 48000.0;
    phase += 2 * M_PI * (200 + 100 * t) / 48000.0;
    clip[i] = 0.3f * static_cast<float>(std::sin(phase));
  }
  write_wav(path("marker.wav"), clip, 1, 48000);
  ASSERT_EQ(request(R"({"action":"loop","name":"m","file":")" + path("marker.wav") + R"("})"), "OK: loop 'm' started");
  ASSERT_TRUE(wait_for_sound());
  MonitorRecording rec(pulse_, pulse_.dir() + "/timeresume.raw");
  ASSERT_TRUE(rec.wait_for(0.5));
  ASSERT_EQ(request(R"({"action":"pause","name":"m"})"), "OK: paused 1 track(s)");
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(request(R"({"action":"timeresume","name":"m"})"), "OK: timeresumed 1 track(s)");
  std::this_thread::sleep_for(600ms);
  const auto s = rec.finish();
  const auto left = envelope(s, 0);
  const std::size_t stop = first_window(left, 0.01, 0, true);
  ASSERT_LT(stop, left.size());
  const std::size_t back = first_window(left, 0.05, stop);
  ASSERT_LT(back + 30, left.size()) << "never came back";
  const double paused = (back - stop) * 0.01;
  EXPECT_NEAR(paused, 8.0, 0.3);
  const double f_before = frequency_at(s, 0, stop * 0.01 - 0.1, 0.08);
  const double f_after = frequency_at(s, 0, back * 0.01 + 0.05, 0.08);
  const double before = (f_before - 200) / 100, after = (f_after - 200) / 100;
  // Where it stopped, plus the pause, wrapped into the 10 s loop.
  const double expected = std::fmod(before + 0.15 + paused, 10.0);  // the two windows sit 0.15 s apart beside the pause
  EXPECT_NEAR(after, expected, 0.25) << "stopped at " << before << " s, paused " << paused << " s";
}

}  // namespace
}  // namespace velmora::e2e

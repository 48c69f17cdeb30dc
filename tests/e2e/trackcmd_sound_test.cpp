// What the track commands do to the sound, measured on the recorded monitor
// of a private sound server.
#include <algorithm>
#include <random>
#include <regex>

#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

// These tests start tracks in the engine, change them by request and measure the result in
// recordings of the sound server's monitor. The usual path is to write a WAV file, start it, wait
// until it is heard, send a command, pause briefly for the change to take effect, then record and
// compare level or frequency with a calculated value. Tests that follow a change over time start
// the recorder before sending the command. Meter and list replies are checked where they should
// agree with the sound.
class TrackCommandSound : public EngineWithSound {
 protected:
  // Starts a looping 440 Hz tone and waits until it is heard.
  void loop_tone(const std::string& name, float amp = 0.3f) {
    // One second holds exactly 440 periods, so the loop joins without a jump and the level and
    // zero crossings stay regular across the seam.
    write_wav(path(name + ".wav"), sine(440, 1.0, amp), 1, 48000);
    ASSERT_EQ(request(R"({"action":"loop","name":")" + name + R"(","file":")" + path(name + ".wav") + R"("})"),
              "OK: loop '" + name + "' started");
    // Measurements may start only once the tone is audible, since the first stream can take a
    // while to reach the monitor.
    ASSERT_TRUE(wait_for_sound()) << "the tone never reached the monitor";
  }
  // Left and right RMS over the last 0.3 s of a 0.5 s recording.
  std::pair<double, double> levels() {
    // The tail leaves out the start of the recording and its last 20 ms. It needs 0.32 s of sound;
    // a shorter recording gives an empty tail and levels of 0.
    const auto t = tail(record(0.5), 0.3);
    return {rms(channel(t, 0)), rms(channel(t, 1))};
  }
};

// A stopped track gives its name up at once: a start right after the stop,
// on the same connection, plays, whether the stop fades or not.
TEST_F(TrackCommandSound, AStartRightAfterAStopTakesTheName) {
  loop_tone("L");
  for (double f : {660.0, 880.0}) write_wav(path(std::to_string(int(f)) + ".wav"), sine(f, 1.0, 0.3f), 1, 48000);
  // The frequency tells which file is playing and the level whether it plays alone. Two equal
  // tones together would have an RMS of 0.3 instead of 0.212, well outside the tolerance.
  const auto tone_now = [&] {
    const auto t = tail(record(0.5), 0.3);
    return std::pair{zero_crossing_frequency(channel(t, 0)), rms(channel(t, 0))};
  };
  const double full = 0.3 / std::sqrt(2.0);
  // Without a fade.
  ASSERT_EQ(request(R"({"action":"stop","name":"L"})"), "OK: stopped 1 track(s)");
  ASSERT_EQ(request(R"({"action":"loop","name":"L","file":")" + path("660.wav") + R"("})"), "OK: loop 'L' started");
  auto [f1, level1] = tone_now();
  EXPECT_NEAR(f1, 660, 5);
  EXPECT_NEAR(level1, full, 0.03);
  // With a fade: the old track fades out under another name while the new
  // one plays under this one.
  ASSERT_EQ(request(R"({"action":"stop","name":"L","fadeout":0.6})"), "OK: stopped 1 track(s)");
  ASSERT_EQ(request(R"({"action":"loop","name":"L","file":")" + path("880.wav") + R"("})"), "OK: loop 'L' started");
  // This list must be read within the 0.6 s fade, while the old track still exists.
  const std::string during = request(R"({"action":"list"})");
  EXPECT_NE(during.find("L__old_"), std::string::npos) << during;
  // The wait outlasts the fade, so the measurement below hears only the new track.
  std::this_thread::sleep_for(800ms);
  auto [f2, level2] = tone_now();
  EXPECT_NEAR(f2, 880, 5);
  EXPECT_NEAR(level2, full, 0.03);
  const std::string after = request(R"({"action":"list"})");
  EXPECT_EQ(after.find("__old_"), std::string::npos) << "the faded track was removed: " << after;
  EXPECT_NE(after.find("L: file="), std::string::npos) << after;
}

TEST_F(TrackCommandSound, PanLaws) {
  loop_tone("t");
  const double full = 0.3 / std::sqrt(2.0);  // RMS of the tone untouched
  struct Case {
    // The pan is kept as text so that it enters the JSON exactly as written here.
    const char* pan;
    double left, right;  // expected gains of each side
  };
  // Each side sqrt(2) x its equal-power factor, at most 1.
  const double q = M_PI / 4;
  // The angle is (pan + 1) x q, with cosine for the left and sine for the right. Pan 0.5 gives
  // 67.5 degrees: left is 1.414 x 0.383 = 0.541, right is 1.414 x 0.924 = 1.307 and is capped at
  // 1. The cap keeps both sides at full level in the centre.
  const Case cases[] = {
      {"-1", 1.0, 0.0},
      {"1", std::cos(2 * q), 1.0},
      {"0", 1.0, 1.0},
      {"0.5", std::sqrt(2.0) * std::cos(1.5 * q), 1.0},
      {"-0.5", 1.0, std::sqrt(2.0) * std::sin(0.5 * q)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(request(std::string(R"({"action":"pan","name":"t","pan":)") + c.pan + "}"), "OK: pan set for 't'");
    std::this_thread::sleep_for(100ms);
    const auto [l, r] = levels();
    EXPECT_NEAR(l, full * c.left, 0.01) << "pan " << c.pan;
    EXPECT_NEAR(r, full * c.right, 0.01) << "pan " << c.pan;
  }
}

TEST_F(TrackCommandSound, PositionAtXOneIsLouderOnTheLeft) {
  loop_tone("t");
  struct Case {
    const char* request;
    bool left_louder;
  };
  // The order matters: the second row leaves the right side louder, so the third passes only if
  // the spatial request itself moves the track back.
  const Case cases[] = {
      {R"({"action":"pos","name":"t","pos_x":1})", true},
      {R"({"action":"pos","name":"t","pos_x":-1})", false},
      {R"({"action":"spatial","name":"t","pos_x":1,"pos_z":0})", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(request(c.request).rfind("OK: ", 0), 0u) << c.request;
    std::this_thread::sleep_for(100ms);
    const auto [l, r] = levels();
    // A ratio between two nearly silent sides would mean nothing, so some sound is required first.
    ASSERT_GT(l + r, 0.02) << c.request;
    if (c.left_louder)
      EXPECT_GT(l, 1.5 * r) << c.request;
    else
      EXPECT_GT(r, 1.5 * l) << c.request;
  }
  // Turning the listener half round swaps the sides.
  ASSERT_EQ(request(R"({"action":"pos","name":"t","pos_x":1})"), "OK: 't' position set");
  // At yaw 0 the listener faces along positive z. At 180 it faces the other way, so the unmoved
  // track is now on its other side.
  request(R"({"action":"listener","listener_yaw":180})");
  std::this_thread::sleep_for(100ms);
  const auto [l, r] = levels();
  EXPECT_GT(r, 1.5 * l);
}

TEST_F(TrackCommandSound, PitchChangesTheFrequencyByTheRatio) {
  loop_tone("t");
  // Each value replaces the one before and does not add to it: after 7, the -12 must give 220 Hz,
  // and the final 0 must bring back 440 Hz.
  for (float semis : {7.0f, -12.0f, 3.5f, 0.0f}) {
    ASSERT_EQ(request(R"({"action":"pitch","name":"t","semitones":)" + std::to_string(semis) + "}"),
              "OK: pitch set for 't'");
    std::this_thread::sleep_for(150ms);
    const auto t = tail(record(0.5), 0.3);
    const double f = zero_crossing_frequency(channel(t, 0));
    // Seven semitones give 440 x 1.498 = 659.3 Hz. The tolerance of 0.5% is far below the 6% of
    // one semitone.
    EXPECT_NEAR(f, 440.0 * std::exp2(semis / 12.0), 440.0 * std::exp2(semis / 12.0) * 0.005) << semis;
  }
}

TEST_F(TrackCommandSound, VolumeRampReachesItsTargetAtTheGivenTime) {
  loop_tone("t");
  MonitorRecording rec(pulse_, pulse_.dir() + "/ramp.raw");
  // The recording needs a stretch at the old level before the ramp, because the base level is
  // taken from it.
  ASSERT_TRUE(rec.wait_for(0.4));
  ASSERT_EQ(request(R"({"action":"volume","name":"t","volume":0.25,"duration":1})"), "OK: volume set for 't'");
  // The time counts from the start of the recording. Two seconds in total leave room for the
  // one-second ramp and for some sound at the target level after it.
  ASSERT_TRUE(rec.wait_for(0.4 + 1.6));
  const auto left = channel(rec.finish(), 0);
  // Level in 10 ms windows.
  std::vector<double> env;
  for (std::size_t i = 0; i + 480 <= left.size(); i += 480) env.push_back(rms(left, i, 480));
  ASSERT_GT(env.size(), 150u);
  // Later levels are divided by this one, taken 100 ms into the recording, so the test does not
  // depend on the absolute level of the tone.
  const double base = env[10];
  ASSERT_GT(base, 0.1);
  std::size_t start = 0, reached = 0;
  // Zero stands for not found in both variables, which works because the search begins at window
  // 10. The end is looked for only after the start has been seen.
  for (std::size_t k = 10; k < env.size(); ++k) {
    if (!start && env[k] < 0.97 * base) start = k;
    if (start && env[k] <= 0.26 * base) {
      reached = k;
      break;
    }
  }
  ASSERT_TRUE(start && reached) << "the level never fell to the target";
  // A linear ramp from 1 to 0.25 passes 0.97 after 4% and 0.26 after 98.7%
  // of its time.
  EXPECT_NEAR((reached - start) * 0.01, 0.947, 0.08);
  // Halfway it stands at 0.625.
  const std::size_t mid = start + (reached - start) / 2;
  // The window lies midway between the two thresholds, at about 51% of the ramp, where the level
  // is nearer 0.615; the tolerance covers the difference.
  EXPECT_NEAR(env[mid] / base, 0.625, 0.06);
  // And holds the target afterwards.
  EXPECT_NEAR(env[env.size() - 5] / base, 0.25, 0.02);
}

TEST_F(TrackCommandSound, PauseSilencesAndResumeContinuesFromTheSamePlace) {
  // Band-limited noise: every stretch of it is found at exactly one place.
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 0.2f);
  // Twelve seconds are far more than the test plays, so the track does not end while it is being
  // recorded.
  std::vector<float> file(48000 * 12);
  float y = 0;
  // Each sample moves the running value 30% of the way towards new noise, which damps the high
  // frequencies. The fixed seed makes the same file on every run.
  for (auto& s : file) s = y += 0.3f * (n(rng) - y);
  write_wav(path("noise.wav"), file, 1, 48000);
  ASSERT_EQ(request(R"({"action":"play","name":"n","file":")" + path("noise.wav") + R"("})"), "OK: play 'n' started");
  ASSERT_TRUE(wait_for_sound());

  MonitorRecording rec(pulse_, pulse_.dir() + "/pause.raw");
  ASSERT_TRUE(rec.wait_for(0.4));
  ASSERT_EQ(request(R"({"action":"pause","name":"n"})"), "OK: paused 1 track(s)");
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(request(R"({"action":"resume","name":"n"})"), "OK: resumed 1 track(s)");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(rec.wait_for(0.4 + 0.5 + 0.5));
  const auto left = channel(rec.finish(), 0);

  // The longest run of silence is the pause.
  std::size_t best = 0, best_at = 0, run = 0;
  // Noise may touch zero for a sample or so, but only the pause gives a long run. With silence
  // from sample 100 to 104, the run is 5 at sample 104 and its start is 104 + 1 - 5 = 100.
  for (std::size_t i = 0; i < left.size(); ++i) {
    run = std::fabs(left[i]) < 1e-6f ? run + 1 : 0;
    if (run > best) {
      best = run;
      best_at = i + 1 - run;
    }
  }
  EXPECT_NEAR(best / 48000.0, 0.5, 0.1) << "silent while paused";
  const std::size_t g0 = best_at, g1 = best_at + best;
  // Each stretch is about 43 ms long and stays about 4 ms clear of the pause, so that any change
  // of level at its edges does not disturb the comparison.
  const std::size_t len = 2048, margin = 200;
  // The positions are unsigned, so without this check the subtraction for the first stretch could
  // wrap around.
  ASSERT_GT(g0, len + margin);
  ASSERT_GT(left.size(), g1 + margin + len);

  // Where a stretch of the recording lies in the file.
  auto locate = [&](std::size_t from) {
    double best_score = -1;
    std::size_t best_pos = 0;
    const float* seg = left.data() + from;
    double seg_energy = 0;
    for (std::size_t k = 0; k < len; ++k) seg_energy += double(seg[k]) * seg[k];
    // The whole file is searched sample by sample. The score is divided by the energy of both
    // stretches, so it does not depend on playback volume and is close to 1 where the shapes
    // agree; the tiny added term prevents a division by zero on silence.
    for (std::size_t p = 0; p + len <= file.size(); ++p) {
      double dot = 0, energy = 0;
      for (std::size_t k = 0; k < len; ++k) {
        dot += double(seg[k]) * file[p + k];
        energy += double(file[p + k]) * file[p + k];
      }
      const double score = dot / std::sqrt(energy * seg_energy + 1e-30);
      if (score > best_score) {
        best_score = score;
        best_pos = p;
      }
    }
    return std::make_pair(best_pos, best_score);
  };
  const auto before = locate(g0 - margin - len);
  const auto after = locate(g1 + margin);
  // A weak best match would make the positions below meaningless.
  ASSERT_GT(before.second, 0.95);
  ASSERT_GT(after.second, 0.95);
  // Played between the two stretches: what the recording holds minus the pause.
  const long played = static_cast<long>((g1 + margin) - (g0 - margin - len)) - static_cast<long>(best);
  // The stretches start 2048 + 2 x 200 = 2448 samples apart once the pause is taken out, so their
  // places in the file should differ by as much. A larger difference means sound was skipped, a
  // smaller one that it was repeated. Signed numbers allow for both.
  const long moved = static_cast<long>(after.first) - static_cast<long>(before.first);
  EXPECT_LE(std::labs(moved - played), 109) << "resume jumps by more than one period of 440 Hz";
}

TEST_F(TrackCommandSound, NoLevelStepAtTheCentre) {
  loop_tone("t");
  double left[3], right[3];
  // A pan of 0.001 lowers the quieter side by only about 0.007 dB, so a difference of 0.1 dB shows
  // a jump at the centre and not the pan law itself.
  const char* pans[3] = {"-0.001", "0", "0.001"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(request(std::string(R"({"action":"pan","name":"t","pan":)") + pans[i] + "}"), "OK: pan set for 't'");
    std::this_thread::sleep_for(100ms);
    std::tie(left[i], right[i]) = levels();
    ASSERT_GT(left[i], 0.1) << pans[i];
    ASSERT_GT(right[i], 0.1) << pans[i];
  }
  const auto db = [](double a, double b) { return std::fabs(20.0 * std::log10(a / b)); };
  // The step of 2 skips the centre, which serves as the reference. These values only go into the
  // test report and decide nothing.
  for (int i = 0; i < 3; i += 2) {
    RecordProperty(std::string("left_db_") + pans[i], std::to_string(20.0 * std::log10(left[i] / left[1])));
    RecordProperty(std::string("right_db_") + pans[i], std::to_string(20.0 * std::log10(right[i] / right[1])));
  }
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      EXPECT_LT(db(left[i], left[j]), 0.1) << pans[i] << " against " << pans[j];
      EXPECT_LT(db(right[i], right[j]), 0.1) << pans[i] << " against " << pans[j];
    }
  EXPECT_NEAR(left[1], 0.3 / std::sqrt(2.0), 0.01) << "pan 0 keeps the full level";
}

TEST_F(TrackCommandSound, MetersFollowThePlayedLevel) {
  // A constant level after the de-click: every frame's peak is the level.
  write_wav(path("dc.wav"), std::vector<float>(48000 * 2, 0.4f), 1, 48000);
  ASSERT_EQ(request(R"({"action":"loop","name":"dc","file":")" + path("dc.wav") + R"("})"), "OK: loop 'dc' started");
  ASSERT_TRUE(wait_for_sound());
  struct Case {
    const char* request;
    const char* meters;
  };
  // Track and global volume multiply: 0.4 x 0.5 x 0.5 = 0.1. Panning hard left does not lower the
  // peak, and restoring the global volume gives 0.4 x 0.5 = 0.2, so the track's own volume was
  // kept throughout.
  const Case cases[] = {
      {R"({"action":"volume","name":"dc","volume":1})", "dc: peak=0.400"},
      {R"({"action":"volume","name":"dc","volume":0.5})", "dc: peak=0.200"},
      {R"({"action":"volume_all","volume":0.5})", "dc: peak=0.100"},
      {R"({"action":"pan","name":"dc","pan":-1})", "dc: peak=0.100"},
      {R"({"action":"volume_all","volume":1})", "dc: peak=0.200"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(request(c.request).rfind("OK: ", 0), 0u) << c.request;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(request(R"({"action":"meters"})"), c.meters) << c.request;
  }
}

}  // namespace
}  // namespace velmora::e2e

namespace velmora::e2e {
namespace {

TEST_F(TrackCommandSound, OverflowingVolumesAreRefusedAndChangeNothing) {
  loop_tone("t");
  ASSERT_EQ(request(R"({"action":"volume","name":"t","volume":0.5})"), "OK: volume set for 't'");
  // The bus gets a valid gain first, so the later refusal concerns the number and not an unused
  // bus name.
  ASSERT_EQ(request(R"({"action":"bus_gain","sidechain_bus":"b","volume":1})").rfind("OK: ", 0), 0u);
  // 1e39 is past every 32-bit float: it would read as infinity.
  for (const char* req : {
           R"({"action":"volume","name":"t","volume":1e39})",
           R"({"action":"volume","name":"t","volume":-1e39})",
           R"({"action":"volume_all","volume":1e39})",
           R"({"action":"speech_volume","volume":1e39})",
           R"({"action":"bus_gain","sidechain_bus":"b","volume":1e39})",
           R"({"action":"play","name":"p","file":"t.wav","volume":1e39})",
           R"({"action":"loop","name":"p","file":"t.wav","volume":-1e39})",
           R"({"action":"rapid","name":"p","file":"t.wav","volume":1e39})",
           R"({"action":"midi","name":"p","file":"x.mid","volume":1e39})",
           R"({"action":"speak","name":"p","text":"hello","volume":1e39})",
       }) {
    // The file x.mid is never written, yet the reply for it must name the volume, so that error
    // takes precedence over a missing file.
    EXPECT_EQ(request(req), "Error: volume must be a finite number") << req;
  }
  // The whole reply is compared: the volume is still 0.50, and none of the refused requests has
  // left a track p behind.
  EXPECT_EQ(request(R"({"action":"list"})"), "t: file=t.wav vol=0.50 pan=0.00 loop=true");
  std::this_thread::sleep_for(100ms);
  const auto rec = record(0.3);
  ASSERT_FALSE(rec.empty());
  // An infinite or undefined gain that reached the mix would show up here as samples that are not
  // finite or exceed full scale.
  for (float s : rec) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f);
  const auto [l, r] = levels();
  EXPECT_NEAR(l, 0.5 * 0.3 / std::sqrt(2.0), 0.01) << "the tone keeps its level";
  EXPECT_NEAR(r, 0.5 * 0.3 / std::sqrt(2.0), 0.01);
}

}  // namespace
}  // namespace velmora::e2e

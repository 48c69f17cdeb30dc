// Rapid fire as it sounds on the recorded monitor of a private sound
// server: shots on their grid, per-shot levels, the end of firing, a
// replacement that keeps the rhythm with its fill, and a refused start
// that leaves nothing behind.
#include <algorithm>
#include <random>
#include <thread>

#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

constexpr double kRate = 48000.0;

struct Onset {
  std::size_t frame;
  double peak;       // the largest magnitude of the burst
  double frequency;  // of its first 15 ms
};

// Bursts on one channel: a sample above `threshold` after at least 10 ms
// below it starts one.
std::vector<Onset> onsets(const std::vector<float>& stereo, int ch, double threshold = 0.05) {
  const auto c = channel(stereo, ch);
  std::vector<Onset> out;
  std::size_t quiet = 480;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (std::fabs(c[i]) <= threshold) {
      ++quiet;
      continue;
    }
    if (quiet >= 480) {
      Onset o{i, 0.0, 0.0};
      const std::size_t end = std::min(c.size(), i + 960);
      for (std::size_t k = i; k < end; ++k) o.peak = std::max(o.peak, static_cast<double>(std::fabs(c[k])));
      o.frequency = zero_crossing_frequency(std::vector<float>(c.begin() + i, c.begin() + std::min(c.size(), i + 600)));
      out.push_back(o);
    }
    quiet = 0;
  }
  return out;
}

std::vector<float> burst(double freq, double seconds, float amp) { return sine(freq, seconds, amp); }

class RapidSound : public EngineWithSound {
 protected:
  // Keeps the output flowing with a track too quiet to count as a shot.
  void warm_up() {
    write_wav(path("warm.wav"), sine(220, 1.0, 0.002f), 1, 48000);
    ASSERT_EQ(request(R"({"action":"loop","name":"warm","file":")" + path("warm.wav") + R"("})"),
              "OK: loop 'warm' started");
    write_wav(path("probe.wav"), sine(220, 0.3, 0.3f), 1, 48000);
    for (int i = 0; i < 10; ++i) {
      request(R"({"action":"play","name":"probe","replace":true,"file":")" + path("probe.wav") + R"("})");
      if (rms(record(0.25)) > 0.01) break;
    }
    request(R"({"action":"stop","name":"probe"})");
    std::this_thread::sleep_for(400ms);
  }
  std::string shot(const std::string& name, double freq, double seconds = 0.02, float amp = 0.5f) {
    write_wav(path(name), burst(freq, seconds, amp), 1, 48000);
    return path(name);
  }
  std::string rapid(const std::string& fields) { return request(R"({"action":"rapid",)" + fields + "}"); }
};

TEST_F(RapidSound, ShotsLandOnTheirGridWithoutDrift) {
  warm_up();
  const std::string f = shot("burst.wav", 1000);
  MonitorRecording rec(pulse_, pulse_.dir() + "/grid.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  ASSERT_EQ(rapid(R"("name":"g","pan":-1,"file":")" + f + R"(")"),
            "OK: rapid-fire 'g' from pattern '" + f + "' every 0.10s (until stopped) (single grouped track)");
  ASSERT_TRUE(rec.wait_for(0.2 + 2.2));
  request(R"({"action":"stop","name":"g"})");
  const auto s = rec.finish();
  const auto on = onsets(s, 0);
  ASSERT_GE(on.size(), 18u) << "shots every 0.1 s for 2 s";
  for (std::size_t i = 1; i < on.size(); ++i)
    EXPECT_NEAR((static_cast<double>(on[i].frame) - on[i - 1].frame) / kRate * 1000.0, 100.0, 2.0) << "gap " << i;
  // No drift: the last onset is where the grid puts it.
  const double span = (static_cast<double>(on.back().frame) - on.front().frame) / kRate * 1000.0;
  EXPECT_NEAR(span, 100.0 * static_cast<double>(on.size() - 1), 2.0);
  EXPECT_TRUE(onsets(s, 1).empty()) << "panned left";
}

TEST_F(RapidSound, EveryShotDrawsItsLevelFromTheVolumeRange) {
  warm_up();
  const std::string f = shot("burst.wav", 1000);
  MonitorRecording rec(pulse_, pulse_.dir() + "/levels.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  // A full-level shot on the right for reference, the range on the left.
  ASSERT_EQ(rapid(R"("name":"ref","pan":1,"repeat_delay":10,"file":")" + f + R"(")").rfind("OK: rapid-fire", 0), 0u);
  ASSERT_EQ(rapid(R"("name":"g","pan":-1,"volume":"0.2,0.9","file":")" + f + R"(")").rfind("OK: rapid-fire", 0), 0u);
  ASSERT_TRUE(rec.wait_for(0.2 + 1.6));
  request(R"({"action":"stop","name":"g"})");
  const auto s = rec.finish();
  const auto ref = onsets(s, 1);
  ASSERT_EQ(ref.size(), 1u);
  const auto on = onsets(s, 0, 0.02);
  ASSERT_GE(on.size(), 12u);
  double lo = 1.0, hi = 0.0;
  for (const Onset& o : on) {
    const double level = o.peak / ref[0].peak;
    EXPECT_GE(level, 0.2 - 0.02);
    EXPECT_LE(level, 0.9 + 0.02);
    lo = std::min(lo, level);
    hi = std::max(hi, level);
  }
  EXPECT_GT(hi - lo, 0.1) << "levels are drawn anew for every shot";
}

TEST_F(RapidSound, AStopTimeAndAStopEndTheFiring) {
  warm_up();
  const std::string f = shot("burst.wav", 1000);
  MonitorRecording rec(pulse_, pulse_.dir() + "/end.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  ASSERT_EQ(rapid(R"("name":"timed","pan":-1,"play_duration":2,"file":")" + f + R"(")"),
            "OK: rapid-fire 'timed' from pattern '" + f + "' every 0.10s for 2.0s (single grouped track)");
  ASSERT_EQ(rapid(R"("name":"stopped","pan":1,"file":")" + f + R"(")").rfind("OK: rapid-fire", 0), 0u);
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(request(R"({"action":"stop","name":"stopped"})"), "OK: stopped 1 track(s)");
  ASSERT_TRUE(rec.wait_for(0.2 + 3.0));
  const auto s = rec.finish();
  const auto timed = onsets(s, 0), stopped = onsets(s, 1);
  ASSERT_GE(timed.size(), 19u);
  EXPECT_LE(timed.size(), 21u);
  const double last = (static_cast<double>(timed.back().frame) - timed.front().frame) / kRate;
  EXPECT_NEAR(last, 2.0, 0.11) << "firing ends at the stop time";
  ASSERT_GE(stopped.size(), 4u);
  EXPECT_LE(stopped.size(), 8u) << "firing ends at the stop";
  EXPECT_LT((static_cast<double>(stopped.back().frame) - stopped.front().frame) / kRate, 0.7);
  EXPECT_LT(stopped.back().frame, timed[10].frame);
}

TEST_F(RapidSound, AReplacementKeepsTheRhythmWithoutADoubledHitAndPlaysTheFillOnce) {
  warm_up();
  const std::string a = shot("a.wav", 1000), b = shot("b.wav", 1500), fill = shot("fill.wav", 3000, 0.015);
  MonitorRecording rec(pulse_, pulse_.dir() + "/replace.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  ASSERT_EQ(rapid(R"("name":"g","pan":-1,"repeat_delay":0.2,"file":")" + a + R"(")").rfind("OK: rapid-fire", 0), 0u);
  const auto started = std::chrono::steady_clock::now();
  // The old group's shots are due every 0.2 s from its start: replace it
  // about 40 ms before its fourth.
  std::this_thread::sleep_until(started + 560ms);
  ASSERT_EQ(rapid(R"("name":"g","pan":-1,"repeat_delay":0.2,"replace":true,"replace_fill":")" + fill + R"(","file":")" +
                  b + R"(")"),
            "OK: rapid-fire 'g' from pattern '" + b + "' every 0.20s (until stopped) (single grouped track)");
  ASSERT_TRUE(rec.wait_for(0.2 + 1.6));
  request(R"({"action":"stop","name":"g"})");
  const auto s = rec.finish();
  const auto on = onsets(s, 0);
  std::vector<Onset> old_shots, new_shots, fills;
  for (const Onset& o : on) {
    if (std::fabs(o.frequency - 1000) < 100)
      old_shots.push_back(o);
    else if (std::fabs(o.frequency - 1500) < 150)
      new_shots.push_back(o);
    else if (std::fabs(o.frequency - 3000) < 300)
      fills.push_back(o);
  }
  ASSERT_GE(old_shots.size(), 2u);
  ASSERT_GE(new_shots.size(), 3u);
  EXPECT_EQ(fills.size(), 1u) << "the fill sounds once";
  EXPECT_LT(old_shots.back().frame, new_shots.front().frame) << "no old shot after the switch";
  // Across the switch the grid goes on: one interval from the last old
  // shot to the first new one, and the new ones keep it.
  std::vector<Onset> grid = old_shots;
  grid.insert(grid.end(), new_shots.begin(), new_shots.end());
  for (std::size_t i = 1; i < grid.size(); ++i)
    EXPECT_NEAR((static_cast<double>(grid[i].frame) - grid[i - 1].frame) / kRate * 1000.0, 200.0, 2.0)
        << "gap " << i << (i == old_shots.size() ? " (the switch)" : "");
  if (!fills.empty()) {
    EXPECT_LT(fills[0].frame, new_shots.front().frame) << "the fill plays at the replacement, before the next shot";
  }
}

TEST_F(RapidSound, ARefusedStartLeavesNothingPlaying) {
  warm_up();
  const std::string a = shot("a.wav", 1000), tone = shot("tone.wav", 660, 1.5);
  ASSERT_EQ(rapid(R"("name":"g","pan":-1,"repeat_delay":10,"file":")" + a + R"(")").rfind("OK: rapid-fire", 0), 0u);
  MonitorRecording rec(pulse_, pulse_.dir() + "/refused.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  EXPECT_EQ(rapid(R"("name":"g","pan":1,"file":")" + tone + R"(")"), "Error: 'g' already exists");
  ASSERT_TRUE(rec.wait_for(0.2 + 1.0));
  const auto s = rec.finish();
  EXPECT_TRUE(onsets(s, 1, 0.02).empty()) << "the refused rapid's first shot is silenced";
}

// Largest magnitude of one channel from `from_s` to `to_s` seconds after
// frame `origin`.
double window_peak(const std::vector<float>& stereo, int ch, std::size_t origin, double from_s, double to_s) {
  const auto c = channel(stereo, ch);
  auto at = [&](double t) {
    const double f = static_cast<double>(origin) + t * kRate;
    return static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(c.size())));
  };
  const std::size_t a = at(from_s), b = at(to_s);
  double p = 0.0;
  for (std::size_t i = a; i < b; ++i) p = std::max(p, static_cast<double>(std::fabs(c[i])));
  return p;
}

// A step: 0.12 s of noise at `amp` that fades out over its last 0.1 s.
std::vector<float> noise_step(float amp) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  const std::size_t n = static_cast<std::size_t>(0.12 * kRate);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double left = static_cast<double>(n - i) / kRate;
    v[i] = amp * d(rng) * static_cast<float>(std::min(1.0, left / 0.1));
  }
  return v;
}

// The footsteps example's set-up (a step every 0.35 s at 0.6 to 0.9, pitched
// -1 to 1 semitones, on a bus "hall" with a reverb at room 0.75, damping
// 0.4, 35 % wet, bus gain 0.9): between two steps the hall rings on, where
// every step used to be followed by true silence.
TEST_F(RapidSound, TheFootstepsReverbBusIsHeardBetweenTheSteps) {
  warm_up();
  write_wav(path("step1.wav"), noise_step(0.8f), 1, 48000);
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"hall","effect":"reverb","reverb_room":0.75,)"
                    R"("reverb_damp":0.4,"mix":0.35})"),
            "OK: bus 'hall' effect 'reverb' added");
  ASSERT_EQ(request(R"({"action":"bus_gain","sidechain_bus":"hall","volume":0.9})"), "OK: bus 'hall' gain set to 0.90");
  MonitorRecording rec(pulse_, pulse_.dir() + "/steps.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  ASSERT_EQ(rapid(R"("name":"steps","repeat_delay":0.35,"volume":"0.6,0.9","pitch":"-1,1","play_duration":3,)"
                  R"("pan":-1,"file":")" +
                  path("step*.wav") + R"(")")
                .rfind("OK: rapid-fire", 0),
            0u);
  ASSERT_EQ(request(R"({"action":"bus_route","name":"steps","sidechain_bus":"hall"})"),
            "OK: 'steps' routed to bus 'hall'");
  ASSERT_TRUE(rec.wait_for(0.2 + 2.0));
  const auto s = rec.finish();
  // The first step (before the route) starts out of silence; the others
  // follow on the grid, each a jump above what rings before it.
  const auto left = channel(s, 0);
  std::size_t first = 0;
  while (first < left.size() && std::fabs(left[first]) <= 0.05f) ++first;
  std::vector<std::size_t> on;
  for (std::size_t at = first; at + static_cast<std::size_t>(0.35 * kRate) < left.size();
       at += static_cast<std::size_t>(0.35 * kRate))
    on.push_back(at);
  ASSERT_GE(on.size(), 5u);
  for (std::size_t i = 1; i < on.size(); ++i)
    EXPECT_GT(window_peak(s, 0, on[i], 0.0, 0.01), 2.0 * window_peak(s, 0, on[i], -0.03, -0.005))
        << "step " << i << " on the grid";
  // From the second step on (the route is in place by then): the gap from
  // the step's end to the next step holds the hall's tail, falling.
  for (std::size_t i = 1; i + 1 < on.size(); ++i) {
    const double early = window_peak(s, 0, on[i], 0.15, 0.22);
    const double late = window_peak(s, 0, on[i], 0.26, 0.33);
    EXPECT_GT(late, 0.003) << "step " << i << ": the reverb is heard until the next step";
    EXPECT_GT(early, late) << "step " << i << ": and dies away";
  }
}

// Two overlapping shots (80 ms, the second 50 ms after the first) through
// one 300 ms delay without feedback: the group's chain runs once over the
// two, so the pair comes back once, whole, one delay time later, and
// nothing after (each shot's voice used to run the same delay, so
// overlapping shots stepped its line on twice as fast).
TEST_F(RapidSound, ADelayOnOverlappingShotsRepeatsEachShotOncePerDelayTime) {
  warm_up();
  const std::string f = shot("burst.wav", 1000, 0.08, 0.5f);
  ASSERT_EQ(request(R"({"action":"effect","name":"master","effect":"delay","delay_ms":300,"feedback":0,"mix":0.5})"),
            "OK: master effect 'delay' applied to all tracks");
  MonitorRecording rec(pulse_, pulse_.dir() + "/echo.raw");
  ASSERT_TRUE(rec.wait_for(0.2));
  ASSERT_EQ(rapid(R"("name":"g","pan":-1,"repeat_delay":0.05,"play_duration":0.07,"file":")" + f + R"(")")
                .rfind("OK: rapid-fire", 0),
            0u);
  ASSERT_TRUE(rec.wait_for(0.2 + 1.2));
  const auto s = rec.finish();
  const auto on = onsets(s, 0, 0.05);
  ASSERT_GE(on.size(), 2u);
  const std::size_t t0 = on[0].frame;
  const double dry = window_peak(s, 0, t0, 0.0, 0.13);
  EXPECT_GT(dry, 0.3) << "the two shots, half dry";
  EXPECT_LT(window_peak(s, 0, t0, 0.14, 0.29), 0.01) << "nothing between the shots and their echo";
  const double echo = window_peak(s, 0, t0, 0.29, 0.44);
  EXPECT_NEAR(echo, dry, 0.1 * dry) << "the pair comes back once, as loud";
  // The overlap (50 to 80 ms) sums both shots; its echo does too.
  EXPECT_NEAR(window_peak(s, 0, t0, 0.36, 0.37), window_peak(s, 0, t0, 0.06, 0.07), 0.1 * dry);
  EXPECT_LT(window_peak(s, 0, t0, 0.45, 1.0), 0.01) << "and nothing after: one repeat per delay time";
  request(R"({"action":"effect_off","name":"master"})");
}

}  // namespace
}  // namespace velmora::e2e

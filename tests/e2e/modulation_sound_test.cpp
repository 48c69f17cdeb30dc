// What tremolo, LFOs, automation, ducking and ties sound like, measured on
// the recorded monitor of a private sound server. Every time is measured
// inside the recording.
#include <algorithm>
#include <future>

#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

// The tests play looped tones with one track panned hard left and its partners hard right, so a
// single stereo recording keeps their levels apart. left_tone starts a tone, waits for output and
// returns its undisturbed level, against which later levels are judged as ratios. Where the moment
// of a change matters, a MonitorRecording runs before the request is sent, and the change is then
// searched for in the envelope by window index. Indices count 10 ms each, so 100 windows are one
// second.
constexpr double kWindowSeconds = 0.01;

// The range is cut at the end of the envelope, and an empty range gives 0. A recording that is too
// short therefore fails the level check instead of reading past the end.
double mean(const std::vector<double>& env, std::size_t from, std::size_t n) {
  double s = 0;
  std::size_t c = 0;
  for (std::size_t k = from; k < std::min(env.size(), from + n); ++k, ++c) s += env[k];
  return c ? s / static_cast<double>(c) : 0.0;
}
// For amplitude ratios: 0.5 gives -6.02 dB and 0.25 gives -12.04 dB. The floor keeps the logarithm
// finite, so silence reads as -180 dB.
double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-9)); }

class ModulationSound : public EngineWithSound {
 protected:
  // The file is mono, so the loop's pan alone decides the side. A whole frequency over whole
  // seconds holds complete cycles, so the loop's seam adds no jump to the envelope.
  std::string tone(const std::string& name, double freq, double seconds, float amp = 0.3f) {
    write_wav(path(name), sine(freq, seconds, amp), 1, 48000);
    return path(name);
  }
  // Name and path go into the JSON unescaped, so neither may hold a quote or a backslash.
  std::string loop(const std::string& name, const std::string& file, float pan) {
    return request(R"({"action":"loop","name":")" + name + R"(","pan":)" + std::to_string(pan) + R"(,"file":")" + file +
                   R"("})");
  }
  // A tone on the left, its full level measured.
  double left_tone(const std::string& name = "tone", double freq = 440) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a double.
    EXPECT_EQ(loop(name, tone(name + ".wav", freq, 1.0), -1.0f), "OK: loop '" + name + "' started");
    // Without this wait, start-up silence would be averaged into the reference level.
    EXPECT_TRUE(wait_for_sound()) << "the output never flowed";
    return rms(channel(record(0.3), 0));
  }
};

TEST_F(ModulationSound, TremoloSwingsTheLevelAtItsSpeed) {
  const double full = left_tone();
  ASSERT_GT(full, 0.1);
  ASSERT_EQ(request(R"({"action":"tremolo","name":"tone","depth":1,"speed":2})"),
            "OK: tremolo set for 'tone' (depth=1.00, speed=2.00Hz)");
  const auto env = envelope(record(2.2), 0);
  ASSERT_GE(env.size(), 200u);
  // The first 100 ms are skipped to let the tremolo take hold, which leaves 190 windows, or 1.9 s.
  const auto [lo, hi] = std::minmax_element(env.begin() + 10, env.begin() + 200);
  EXPECT_LT(*lo, 0.1 * full);
  EXPECT_GT(*hi, 0.85 * full);
  // Rises through the middle level: two per second.
  int rises = 0;
  for (std::size_t k = 11; k < 200; ++k)
    if (env[k - 1] < 0.5 * full && env[k] >= 0.5 * full) ++rises;
  // 1.9 s at 2 Hz is 3.8 cycles, so the starting phase decides between 3 and 4 rises.
  EXPECT_NEAR(rises, 4, 1) << "over 1.9 s at 2 Hz";
}

// Twelve semitones double or halve the frequency, so 440 Hz becomes 880 or 220 Hz.
TEST_F(ModulationSound, SquarePitchLfoAlternatesOctaveUpAndDown) {
  left_tone();
  ASSERT_EQ(request(R"({"action":"lfo","name":"tone","param":"pitch","shape":"square","min":-12,"max":12,"speed":1})"),
            "OK: LFO set for 'pitch' on 'tone'");
  const auto s = record(3.0);
  const auto left = channel(s, 0);
  // The frequency of 0.1 s windows: each close to 880 or to 220 Hz, both
  // present, each for about half the time.
  int high = 0, low = 0, other = 0;
  for (std::size_t at = 0; at + 4800 <= left.size() && at < 48000 * 3; at += 4800) {
    const double f = zero_crossing_frequency(std::vector<float>(left.begin() + at, left.begin() + at + 4800));
    if (std::fabs(f - 880) < 30)
      ++high;
    else if (std::fabs(f - 220) < 15)
      ++low;
    else
      ++other;
  }
  // Three seconds give 30 windows, ideally 15 high and 15 low. The roughly six switches can each
  // spoil a window, hence the lower bounds.
  EXPECT_GE(high, 10) << low << " " << other;
  EXPECT_GE(low, 10) << high << " " << other;
  EXPECT_LE(other, 8) << "windows that straddle a switch only";
}

TEST_F(ModulationSound, VolumeEnvelopeIsHalfwayUpAfterOneSecond) {
  const double full = left_tone();
  std::ofstream(path("env.json")) << "[[0,0],[2,1]]";
  // Recording starts before the load, so the drop that marks the start of the ramp is captured.
  MonitorRecording rec(pulse_, pulse_.dir() + "/env.raw");
  ASSERT_TRUE(rec.wait_for(0.4));
  ASSERT_EQ(request(R"({"action":"automation","name":"tone","param":"volume","automation_file":")" + path("env.json") +
                    R"("})"),
            "OK: automation loaded for 'volume' on 'tone' (2 points, 2.00s)");
  ASSERT_TRUE(rec.wait_for(0.4 + 2.5));
  const auto env = envelope(rec.finish(), 0);
  // The load drops the level to nothing; 1 s later it stands at half (-6 dB).
  const std::size_t load = first_window(env, 0.03 * full, 5, true);
  ASSERT_LT(load + 110, env.size()) << "the envelope never started";
  // Windows 98 to 102 centre on one second after the drop, where the ramp from 0 to 1 over 2 s
  // stands at 0.5.
  EXPECT_NEAR(db(mean(env, load + 98, 5) / full), -6.0, 1.0);
  // From 2.1 s on the ramp has ended, so the tone must be back at its full level.
  EXPECT_NEAR(db(mean(env, load + 210, 10) / full), 0.0, 0.5);
}

TEST_F(ModulationSound, FullScaleSenderDucksTheToneByTwelveDbUntilItStops) {
  const double full = left_tone();
  // A full-scale square wave on the right feeds "fx".
  std::vector<float> square(48000);
  // The sign flips every 60 samples, a 400 Hz square whose magnitude stays at 1, so the sender's
  // level has no dips.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 60) % 2 ? 1.0f : -1.0f;
  write_wav(path("sq.wav"), square, 1, 48000);
  ASSERT_EQ(request(R"({"action":"duck","name":"tone","sidechain_bus":"fx"})"),
            "OK: 'tone' ducked by 'fx' (thr=0.10, ratio=2.00, max_gain=0.25)");
  ASSERT_EQ(loop("sq", path("sq.wav"), 1.0f), "OK: loop 'sq' started");
  MonitorRecording rec(pulse_, pulse_.dir() + "/duck.raw");
  ASSERT_TRUE(rec.wait_for(0.5));
  // The send begins only after half a second of recording, so the undisturbed tone comes first.
  ASSERT_EQ(request(R"({"action":"sidechain_send","name":"sq","sidechain_bus":"fx"})"), "OK: 'sq' now sends to 'fx'");
  ASSERT_TRUE(rec.wait_for(0.5 + 1.0));
  // rfind with position 0 matches only at the start, so this accepts any reply that begins with
  // OK.
  ASSERT_EQ(request(R"({"action":"stop","name":"sq"})").rfind("OK", 0), 0u);
  ASSERT_TRUE(rec.wait_for(0.5 + 1.0 + 1.5));
  const auto s = rec.finish();
  const auto left = envelope(s, 0), right = envelope(s, 1);
  const std::size_t ducked = first_window(left, 0.5 * full, 5, true);
  ASSERT_LT(ducked + 50, left.size()) << "never ducked";
  // Half level is crossed on the way down, so 200 ms are left for settling before 300 ms are
  // averaged. The expected -12 dB is the reported gain of 0.25.
  EXPECT_NEAR(db(mean(left, ducked + 20, 30) / full), -12.0, 1.0);
  // The right channel carries only the sender, so its fall dates the stop within the recording,
  // free of request latency.
  const std::size_t stopped = first_window(right, 0.1, ducked + 20, true);
  ASSERT_LT(stopped, right.size()) << "the sender never stopped";
  const std::size_t back = first_window(left, 0.9 * full, stopped);
  ASSERT_LT(back, left.size()) << "the tone never came back";
  EXPECT_LT(static_cast<double>(back - stopped) * kWindowSeconds, 1.0);
}

TEST_F(ModulationSound, AChildStopsWithItsParent) {
  left_tone("child", 440);
  ASSERT_EQ(loop("parent", tone("parent.wav", 660, 1.0), 1.0f), "OK: loop 'parent' started");
  ASSERT_EQ(request(R"({"action":"tie","name":"child","to":"parent"})"),
            "OK: 'child' tied to 'parent' (will stop when 'parent' stops)");
  MonitorRecording rec(pulse_, pulse_.dir() + "/tie.raw");
  ASSERT_TRUE(rec.wait_for(0.5));
  ASSERT_EQ(request(R"({"action":"stop","name":"parent"})").rfind("OK", 0), 0u);
  ASSERT_TRUE(rec.wait_for(1.2));
  const auto s = rec.finish();
  const auto left = envelope(s, 0), right = envelope(s, 1);
  const std::size_t parent_end = first_window(right, 0.01, 5, true);
  const std::size_t child_end = first_window(left, 0.01, 5, true);
  ASSERT_LT(parent_end, right.size());
  ASSERT_LT(child_end, left.size()) << "the child played on";
  // The indices become doubles before subtracting, since an unsigned difference would wrap if the
  // child ended first.
  EXPECT_LT(std::fabs(static_cast<double>(child_end) - static_cast<double>(parent_end)) * kWindowSeconds, 0.1);
  EXPECT_EQ(request(R"({"action":"list"})").find("child"), std::string::npos);
}

TEST_F(ModulationSound, AResumeTiePausesAndResumesTheChildWithTheParentsLevel) {
  const double full = left_tone("child", 440);
  ASSERT_EQ(loop("parent", tone("parent.wav", 660, 1.0), 1.0f), "OK: loop 'parent' started");
  // The level is the peak of the parent's last frame, which a sine passes
  // near zero now and then: the hold keeps such moments from counting.
  ASSERT_EQ(request(R"({"action":"tie","name":"child","to":"parent","min_db":-30,"hold_ms":100,)"
                    R"("retie_on_recover":true,"recover":"resume"})"),
            "OK: 'child' tied to 'parent' (will stop when 'parent' stops or falls below -30.0 dB (hold 100 ms) "
            "(auto-retie) re-arms above -24.0 dB recover=resume)");
  MonitorRecording rec(pulse_, pulse_.dir() + "/resume.raw");
  ASSERT_TRUE(rec.wait_for(0.4));
  // This takes 60 dB off the parent, whose peak of 0.3 is about -10.5 dB, so it falls far below
  // -30 dB. Volume 1 later lifts it above the -24 dB re-arm level.
  ASSERT_EQ(request(R"({"action":"volume","name":"parent","volume":0.001})").rfind("OK", 0), 0u);
  ASSERT_TRUE(rec.wait_for(0.4 + 0.8));
  // Faded to silence (target gain 0) and paused, the child is still listed.
  EXPECT_NE(request(R"({"action":"list"})").find("child"), std::string::npos);
  EXPECT_NE(request(R"({"action":"ties"})").find("status=suspended"), std::string::npos);
  ASSERT_EQ(request(R"({"action":"volume","name":"parent","volume":1})").rfind("OK", 0), 0u);
  ASSERT_TRUE(rec.wait_for(0.4 + 0.8 + 0.8));
  const auto left = envelope(rec.finish(), 0);
  const std::size_t silent = first_window(left, 0.02 * full, 5, true);
  ASSERT_LT(silent, left.size()) << "the child never paused";
  const std::size_t back = first_window(left, 0.9 * full, silent);
  ASSERT_LT(back, left.size()) << "the child never came back";
  // More than 0.4 s of silence shows a real pause. The parent is quiet for about 0.8 s, part of
  // which goes to the hold and the fades.
  EXPECT_GT(back - silent, 40u) << "paused while the parent was quiet";
  EXPECT_NEAR(mean(left, back + 10, 20) / full, 1.0, 0.1);
}

TEST_F(ModulationSound, TiesFromTwoConnectionsWhileTheirGatesRun) {
  left_tone("parent", 440);
  for (int i = 0; i < 4; ++i) {
    const std::string k = "k" + std::to_string(i);
    ASSERT_EQ(loop(k, tone(k + ".wav", 330 + 20 * i, 1.0, 0.05f), 1.0f), "OK: loop '" + k + "' started");
  }
  // Each thread has its own connection, so replies cannot be mixed up between them.
  auto a = test::LineClient::connect_unix(engine_->dir() + "/engine.sock");
  auto b = test::LineClient::connect_unix(engine_->dir() + "/engine.sock");
  ASSERT_TRUE(a && b);
  // Failures are counted and returned, leaving the checks to the main thread.
  auto tier = std::async(std::launch::async, [&] {
    int bad = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string k = "k" + std::to_string(i % 4);
      const std::string tied = a->request(R"({"action":"tie","name":")" + k +
                                          R"(","to":"parent","min_db":-30,)"
                                          R"("retie_on_recover":true,"recover":"resume"})")
                                   .value_or("<no reply>");
      if (tied.rfind("OK: '" + k + "' tied to 'parent'", 0) != 0) ++bad;
      // Every third round unties. As 3 and 4 share no factor, this reaches all four children in
      // turn: k0, k3, k2, k1.
      if (i % 3 == 0 && a->request(R"({"action":"untie","name":")" + k + R"("})")
                                .value_or("<no reply>")
                                .rfind("OK: '" + k + "'", 0) != 0)
        ++bad;
    }
    return bad;
  });
  auto lister = std::async(std::launch::async, [&] {
    int bad = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string r = b->request(R"({"action":"ties"})").value_or("<no reply>");
      // A listing taken amid the changes must be either the empty message or contain a complete
      // entry for the parent.
      if (r != "No ties active" && r.find(" -> parent (min_db=-30.0") == std::string::npos) ++bad;
      // The parent's volume flips every ten rounds, 0.001 at 0, 20, 40 and 1 at 10, 30, 50, which
      // drives the gates across -30 dB while ties change.
      if (i % 10 == 0)
        b->request(R"({"action":"volume","name":"parent","volume":)" + std::string(i % 20 ? "1" : "0.001") + "}");
    }
    return bad;
  });
  // The timed wait comes before get, which would block without limit on a deadlock.
  ASSERT_EQ(tier.wait_for(60s), std::future_status::ready) << "tie requests hung";
  ASSERT_EQ(lister.wait_for(60s), std::future_status::ready) << "ties requests hung";
  EXPECT_EQ(tier.get(), 0);
  EXPECT_EQ(lister.get(), 0);
  // The engine still answers, and the children are all still there.
  ASSERT_EQ(request(R"({"action":"volume","name":"parent","volume":1})").rfind("OK", 0), 0u);
  const std::string list = request(R"({"action":"list"})");
  // The ties use recover=resume, so a quiet parent may pause the children but must not remove
  // them.
  for (int i = 0; i < 4; ++i) EXPECT_NE(list.find("k" + std::to_string(i)), std::string::npos) << list;
}

}  // namespace
}  // namespace velmora::e2e

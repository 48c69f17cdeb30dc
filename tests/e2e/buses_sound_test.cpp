// What buses, track, bus and master effects and occlusion zones do to the
// sound, measured on the recorded monitor of a private sound server.
#include <cmath>
#include <fstream>

#include "support/velmora_test.hpp"
#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

class BusSound : public EngineWithSound {
 protected:
  // Starts a looping tone and waits until it is heard.
  void loop_tone(const std::string& name, double freq, float amp = 0.3f, const std::string& extra = "") {
    write_wav(path(name + ".wav"), sine(freq, 1.0, amp), 1, 48000);
    ASSERT_EQ(
        request(R"({"action":"loop","name":")" + name + R"(","file":")" + path(name + ".wav") + "\"" + extra + "}"),
        "OK: loop '" + name + "' started");
    ASSERT_TRUE(wait_for_sound()) << "the tone never reached the monitor";
  }
  // Power of both channels over the last 0.3 s of a 0.5 s recording.
  double level() {
    const auto t = tail(record(0.5), 0.3);
    const double l = rms(channel(t, 0)), r = rms(channel(t, 1));
    return std::sqrt(l * l + r * r);
  }
  static double db(double ratio) { return 20.0 * std::log10(ratio); }
  void settle() { std::this_thread::sleep_for(150ms); }
};

TEST_F(BusSound, BusGainHalfLowersARoutedToneBySixDecibels) {
  loop_tone("t", 440.0);
  const double before = level();
  ASSERT_GT(before, 0.1);
  ASSERT_EQ(request(R"({"action":"bus_route","name":"t","sidechain_bus":"music"})"), "OK: 't' routed to bus 'music'");
  ASSERT_EQ(request(R"({"action":"bus_gain","sidechain_bus":"music","volume":0.5})"),
            "OK: bus 'music' gain set to 0.50");
  settle();
  EXPECT_NEAR(db(level() / before), -6.02, 0.5);
}

TEST_F(BusSound, LowPassOnTheBusCutsAHighToneAndOutlivesEffectOff) {
  loop_tone("hi", 5000.0);
  const double before = level();
  ASSERT_GT(before, 0.1);
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"dark","effect":"lowpass","cutoff":500})"),
            "OK: bus 'dark' effect 'lowpass' added");
  ASSERT_EQ(request(R"({"action":"bus_route","name":"hi","sidechain_bus":"dark"})"), "OK: 'hi' routed to bus 'dark'");
  settle();
  const double cut = level();
  EXPECT_LT(db(cut / before), -12.0);
  // Removing the track's own effects leaves the bus chain sounding.
  ASSERT_EQ(request(R"({"action":"effect","name":"hi","effect":"distortion"})"),
            "OK: effect 'distortion' attached to 'hi'");
  ASSERT_EQ(request(R"({"action":"effect_off","name":"hi"})"), "OK: effects removed from 'hi'");
  settle();
  EXPECT_NEAR(db(level() / cut), 0.0, 1.0);
  // Clearing the bus brings the tone back.
  ASSERT_EQ(request(R"({"action":"bus_effect_clear","sidechain_bus":"dark"})"), "OK: bus effects cleared");
  settle();
  EXPECT_NEAR(db(level() / before), 0.0, 1.0);
}

TEST_F(BusSound, MasterEffectsReachTracksStartedLater) {
  ASSERT_EQ(request(R"({"action":"effect","name":"master","effect":"lowpass","cutoff":500})"),
            "OK: master effect 'lowpass' applied to all tracks");
  loop_tone("late", 5000.0);
  const double muffled = level();
  ASSERT_EQ(request(R"({"action":"effect_off","name":"master"})"), "OK: master effects cleared");
  settle();
  const double open = level();
  ASSERT_GT(open, 0.1);
  EXPECT_LT(db(muffled / open), -12.0);
}

TEST_F(BusSound, PlayWithAnEffectPresetAppliesItsEffects) {
  const std::string preset = path("dark.json");
  std::ofstream(preset) << R"({"effects":[{"effect":"lowpass","cutoff":500}]})";
  loop_tone("p", 5000.0, 0.3f, R"(,"effect_preset":")" + preset + "\"");
  const double muffled = level();
  ASSERT_EQ(request(R"({"action":"effect_off","name":"p"})"), "OK: effects removed from 'p'");
  settle();
  const double open = level();
  ASSERT_GT(open, 0.1);
  EXPECT_LT(db(muffled / open), -12.0);
  EXPECT_EQ(request(R"({"action":"play","name":"q","file":")" + path("p.wav") + R"(","effect_preset":"nowhere"})"),
            "Error applying effect preset 'nowhere': Error: effect preset 'nowhere' not found");
}

TEST_F(BusSound, DelayRepeatsAClickAQuarterSecondLater) {
  // One click a second, looping; the click sits mid-file, away from the
  // de-click fades at the loop's seam.
  std::vector<float> click(48000, 0.0f);
  for (std::size_t i = 24000; i < 24096; ++i) click[i] = 0.8f;
  write_wav(path("click.wav"), click, 1, 48000);
  ASSERT_EQ(request(R"({"action":"loop","name":"c","file":")" + path("click.wav") + R"("})"), "OK: loop 'c' started");
  ASSERT_EQ(request(R"({"action":"effect","name":"c","effect":"delay","delay_ms":250,"feedback":0,"mix":0.5})"),
            "OK: effect 'delay' attached to 'c'");
  // Onsets: the first sample above the threshold after 100 ms of quiet. A
  // new stream can take a while to reach the monitor: record until clicks
  // come.
  std::vector<std::size_t> onsets;
  for (int attempt = 0; attempt < 5 && onsets.size() < 4; ++attempt) {
    const auto left = channel(record(2.2), 0);
    onsets.clear();
    std::size_t last_loud = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (std::fabs(left[i]) > 0.1f) {
        if (onsets.empty() || i - last_loud > 4800) onsets.push_back(i);
        last_loud = i;
      }
    }
  }
  ASSERT_GE(onsets.size(), 4u) << "too few clicks recorded";
  // Each click is followed by its echo 250 ms later, then nothing until the
  // next click (the gap from an echo to the next click is left out: a lost
  // buffer in the recording would shorten it).
  std::size_t echoes = 0;
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    const double ms = (onsets[k] - onsets[k - 1]) * 1000.0 / 48000.0;
    if (ms > 500.0) continue;
    EXPECT_NEAR(ms, 250.0, 5.0);
    ++echoes;
  }
  const bool found = echoes >= 1;
  EXPECT_TRUE(found);
}

TEST_F(BusSound, AZoneOfFullOcclusionAroundTheListenerDropsATrackByTenAndAHalfDecibels) {
  loop_tone("z", 440.0);
  ASSERT_EQ(request(R"({"action":"pos","name":"z","pos_x":1})"), "OK: 'z' position set");
  settle();
  const double open = level();
  ASSERT_GT(open, 0.05);
  const std::string zone = path("booth.json");
  std::ofstream(zone) << R"({"name":"booth","min":[-0.5,-0.5,-0.5],"max":[0.5,0.5,0.5],"occlusion":1,"air":0})";
  ASSERT_EQ(request(R"({"action":"occlusion_zone","file":")" + zone + R"("})"),
            "OK: loaded 1 occlusion zone(s) from '" + zone + "'");
  settle();
  EXPECT_NEAR(db(level() / open), -10.5, 1.0);
  ASSERT_EQ(request(R"({"action":"occlusion_clear"})"), "OK: cleared 1 occlusion zone(s)");
  settle();
  EXPECT_NEAR(db(level() / open), 0.0, 0.5);
}

TEST_F(BusSound, BusTapRendersTheRoutedTrackFromItsStartOffTheEventLoop) {
  loop_tone("t", 440.0);
  ASSERT_EQ(request(R"({"action":"bus_route","name":"t","sidechain_bus":"tapbus"})"), "OK: 't' routed to bus 'tapbus'");
  const std::string out = path("tap.wav");
  ASSERT_EQ(request(R"({"action":"bus_tap","sidechain_bus":"tapbus","tap_frames":48000,"file":")" + out + R"("})"),
            "OK: bus_tap 'tapbus' wrote 48000 frames to " + out);
  auto wav = test::read_wav(out);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->sample_rate, 48000);
  EXPECT_EQ(wav->frames(), 48000u);
  const auto left = wav->channel(0);
  const std::vector<float> body(left.begin() + 4800, left.end());
  EXPECT_NEAR(test::dominant_frequency(body, 48000), 440.0, 5.0);
  // The centred 0.3 tone, at full level on each side.
  EXPECT_NEAR(test::peak(body), 0.3, 0.01);
  const std::string full = request(R"({"action":"bus_tap","sidechain_bus":"tapbus","file":"/dev/full"})");
  EXPECT_EQ(full.rfind("Error: bus_tap failed to write '/dev/full': ", 0), 0u) << full;
  // The live track plays on.
  EXPECT_GT(level(), 0.1);
}

}  // namespace
}  // namespace velmora::e2e

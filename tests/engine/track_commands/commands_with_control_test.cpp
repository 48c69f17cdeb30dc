// The track commands' cells as the track's control task turns them into the
// gain, pan and speed the voice and the sink use.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "engine/track_commands/pause_resume.hpp"
#include "engine/track_commands/volume_pan_pitch.hpp"
#include "engine/tracks/control_task.hpp"
#include "trackcmd_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackCommandTest;

// Each test runs commands against the shared engine, then steps a TrackControl by hand with chosen
// instants, so ramps and deadlines are checked at exact times rather than by waiting for them. The
// command stamps the ramp's start itself, so a test reads that start back and counts its rounds
// from there. control_round carries the ramps into gain, pan and speed; after_tick applies the
// deadline.
class CommandsWithControl : public TrackCommandTest {
 protected:
  audio::Mixer mixer{48000};
  Track& looping_track(const std::string& name) {
    Track& t = add_track(name);
    t.looping = true;  // no natural end while the sink is empty
    t.sink = mixer.add_sink();
    return t;
  }
};

TEST_F(CommandsWithControl, VolumeRampAndGlobalVolumeReachTheGain) {
  Track& t = looping_track("a");
  TrackControl control(t, engine);
  const Instant t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(cmd_volume("a", 0.2f, 2.0f, *engine), "OK: volume set for 'a'");
  ASSERT_EQ(cmd_volume_all(0.5f, *engine), "OK: global sound volume=0.5");
  const Instant start = *t.volume_fade->get().start;
  struct Step {
    std::chrono::milliseconds at;
    float gain;
  };
  // The volume falls from 1.0 to 0.2 over 2 s and is multiplied by the global 0.5: halfway it
  // stands at 0.6, which gives 0.3. After the end the gain holds at 0.2 * 0.5 = 0.1.
  const Step steps[] = {{0ms, 0.5f}, {1000ms, 0.3f}, {2000ms, 0.1f}, {3000ms, 0.1f}};
  for (const auto& s : steps) {
    EXPECT_EQ(control.control_round(start + s.at), TrackControl::Next::Tick);
    EXPECT_NEAR(t.effective_gain->load(), s.gain, 1e-3) << s.at.count();
  }
  EXPECT_FLOAT_EQ(t.volume->get(), 0.2f) << "the finished ramp is written into the volume";
  EXPECT_TRUE(t.volume_fade->get().idle());
  EXPECT_GE(start, t0);
}

TEST_F(CommandsWithControl, FadingToSilenceEndsTheTrack) {
  Track& t = looping_track("a");
  TrackControl control(t, engine);
  cmd_volume("a", 0.0f, 1.0f, *engine);
  const Instant start = *t.volume_fade->get().start;
  EXPECT_EQ(control.control_round(start + 500ms), TrackControl::Next::Tick);
  // The track loops and has no deadline, so it is the ramp finishing at zero that ends it.
  EXPECT_EQ(control.control_round(start + 1500ms), TrackControl::Next::End);
}

TEST_F(CommandsWithControl, PanAndPitchRamps) {
  Track& t = looping_track("a");
  TrackControl control(t, engine);
  cmd_pan("a", 1.0f, 1.0f, *engine);
  // Twelve semitones double the speed. The ramp is linear in the ratio, so halfway gives 1.5 and
  // not the 1.41 of six semitones.
  cmd_pitch("a", 12.0f, 1.0f, *engine);
  // The pitch ramp starts a moment after the pan ramp; the 0.01 tolerance covers that gap.
  const Instant start = *t.pan_ramp->get().start;
  control.control_round(start + 500ms);
  EXPECT_NEAR(t.pan->load(), 0.5f, 0.01f);
  EXPECT_NEAR(t.sink->speed(), 1.5f, 0.01f);
  // A pan given while the ramp runs starts from where the ramp stands.
  cmd_pan("a", -1.0f, 1.0f, *engine);
  EXPECT_NEAR(t.pan_ramp->get().from, 0.5f, 0.01f);
  const Instant second = *t.pan_ramp->get().start;
  control.control_round(second + 2s);
  EXPECT_FLOAT_EQ(t.pan->load(), -1.0f);
  EXPECT_FLOAT_EQ(t.sink->speed(), 2.0f);
  EXPECT_FLOAT_EQ(t.pitch_ratio->get(), 2.0f);
}

TEST_F(CommandsWithControl, PausedTrackOutlivesItsDeadlineUntilResumed) {
  Track& t = looping_track("a");
  TrackControl control(t, engine);
  const Instant now = std::chrono::steady_clock::now();
  t.deadline->set(now + 100ms);
  ASSERT_EQ(cmd_pause("a", *engine), "OK: paused 1 track(s)");
  EXPECT_EQ(control.after_tick(now + 5s), TrackControl::Next::Tick) << "no end while paused";
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(cmd_resume("a", *engine), "OK: resumed 1 track(s)");
  // The 100 ms it had left start again at the resume.
  const Instant resumed = std::chrono::steady_clock::now();
  // The pause lasted at least the 20 ms slept, so the deadline moves by at least that much. It
  // began after now, which gives the upper bound below.
  EXPECT_GE(*t.deadline->get(), now + 100ms + 20ms);
  EXPECT_LE(*t.deadline->get(), resumed + 100ms);
  EXPECT_EQ(control.after_tick(resumed + 50ms), TrackControl::Next::Tick);
  EXPECT_EQ(control.after_tick(resumed + 150ms), TrackControl::Next::End) << "the deadline holds again";
}

}  // namespace
}  // namespace velmora

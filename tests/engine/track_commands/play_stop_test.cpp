// The play, loop and stop actions over the fake output.
#include "engine/track_commands/play_stop.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/app/dispatcher.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;
using namespace std::chrono_literals;

// Runs play, loop and stop to their replies and then looks at the tracks left behind. The fixture
// writes one tone before each test, and its helpers build a request, run the handler in the
// TrackTestEnv and hand back the reply text. Two tests without the fixture check the plain
// conversion from a Command to PlayOptions and on to StartTrackArgs. The stop tests separate three
// endings: a hard stop silences at once and unlists later, a fading stop ramps first, and a soft
// stop unlists at once while the sound plays on. The last test sends the same actions through the
// dispatcher.
class PlayStopTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string tone;
  void SetUp() override { tone = env.write_tone("tone.wav", 2.0); }

  PlayOptions req(const std::string& name) {
    PlayOptions r;
    r.name = name;
    r.file = tone;
    r.load_timeout = 5s;
    return r;
  }
  std::string play(const std::string& name) { return env.run(cmd_play(req(name), env.engine)); }
  std::string stop(const std::string& name, float fade = 0.0f, bool soft = false) {
    return env.run(cmd_stop(name, fade, soft, env.engine));
  }
};

TEST(PlayOptionsRow, FromCommand) {
  Command c;
  c.action = "play";
  c.name = "a";
  c.file = "f.wav";
  c.semitones = 5.0f;
  c.occlusion = 1.5f;
  c.air_absorption = -0.5f;
  c.spatial_mode = "HRTF";
  c.replace = false;
  c.formant = true;
  c.play_duration = 2.0f;
  LoadOptions load;
  load.timeout = 3s;
  load.priority = true;
  load.stream = true;
  // Semitones of 5 become the pitch because no pitch is given. Occlusion 1.5 clamps to 1 and air
  // absorption -0.5 to 0, and the unset volume becomes 1.
  const PlayOptions r = play_options_from_command(c, load, CommandOrigin{"obj", "opt"}, {});
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.file, "f.wav");
  EXPECT_FLOAT_EQ(r.volume, 1.0f);
  EXPECT_FLOAT_EQ(r.pitch, 5.0f);
  EXPECT_EQ(r.occlusion, 1.0f);
  EXPECT_EQ(r.air_absorption, 0.0f);
  EXPECT_EQ(r.spatial_mode, 1);
  EXPECT_FALSE(r.replace);
  EXPECT_TRUE(r.formant);
  EXPECT_EQ(r.play_duration, 2.0f);
  EXPECT_EQ(r.load_timeout, 3s);
  EXPECT_TRUE(r.priority);
  EXPECT_TRUE(r.stream);
  ASSERT_TRUE(r.origin);
  EXPECT_EQ(r.origin->object, "obj");
  // With both set, pitch wins over semitones: -2 is taken, not the 5 from above.
  c.pitch = -2.0f;
  EXPECT_FLOAT_EQ(play_options_from_command(c, load, std::nullopt, {}).pitch, -2.0f);
  Command empty;
  const PlayOptions d = play_options_from_command(empty, load, std::nullopt, {});
  EXPECT_EQ(d.name, "");
  EXPECT_FLOAT_EQ(d.pitch, 0.0f);
  // An unset mode gives 2, and an unset occlusion stays empty instead of turning into 0, so "not
  // given" can still be told from "none".
  EXPECT_EQ(d.spatial_mode, 2);
  EXPECT_FALSE(d.occlusion);
}

TEST(PlayOptionsRow, PlayAndLoopDifferOnlyInLooping) {
  PlayOptions r;
  r.name = "n";
  r.file = "f";
  r.volume = 0.3f;
  r.replace_on_end = true;
  const StartTrackArgs p = start_args_from_play(r, false);
  const StartTrackArgs l = start_args_from_play(r, true);
  EXPECT_FALSE(p.loop);
  EXPECT_TRUE(l.loop);
  EXPECT_EQ(p.play.name, l.play.name);
  EXPECT_EQ(p.play.volume, l.play.volume);
  EXPECT_EQ(p.play.replace_on_end, l.play.replace_on_end);
}

TEST_F(PlayStopTest, StopRepliesByTable) {
  struct Case {
    std::vector<std::string> playing;
    std::string name;
    bool soft;
    std::string reply;
    // Tracks still listed right after the reply. Hard stops leave theirs in the map until the
    // delayed removal, so their rows expect 1 and 2; soft stops unlist at once.
    std::size_t left;
  };
  // An exact name without a match is an error, a pattern without one is not. Both ends of a
  // pattern count: "*kick" takes bigkick but not kick2, and "a*b" takes ab and axb but not abc.
  // "all" and the empty name select every track.
  const Case cases[] = {
      {{}, "x", false, "Error: 'x' not found", 0},
      {{}, "x", true, "Error: 'x' not found", 0},
      {{}, "x*", false, "OK: nothing to stop", 0},
      {{}, "*", true, "OK: nothing to stop", 0},
      {{"a"}, "a", true, "OK: soft stopped 1 track(s)", 0},
      {{"drum1", "drum2", "bass"}, "drum*", true, "OK: soft stopped 2 track(s)", 1},
      {{"kick2", "bigkick"}, "*kick", true, "OK: soft stopped 1 track(s)", 1},
      {{"abc", "ab", "axb"}, "a*b", true, "OK: soft stopped 2 track(s)", 1},
      {{"a", "b"}, "all", true, "OK: soft stopped 2 track(s)", 0},
      {{"a", "b"}, "", true, "OK: soft stopped 2 track(s)", 0},
      {{"A"}, "a", true, "Error: 'a' not found", 1},
      {{"a"}, "a", false, "OK: stopped 1 track(s)", 1},
      {{"a", "b"}, "all", false, "OK: stopped 2 track(s)", 2},
  };
  for (const auto& c : cases) {
    for (const auto& n : c.playing) ASSERT_EQ(play(n), "OK: play '" + n + "' started");
    EXPECT_EQ(stop(c.name, 0.0f, c.soft), c.reply) << c.name;
    EXPECT_EQ(env.track_count(), c.left) << c.name;
    // Hard-stopped tracks are still listed here and would be counted in the next row.
    for (const auto& n : c.playing) remove_and_stop_track(*env.engine, n);
  }
}

TEST_F(PlayStopTest, HardStopSilencesAtOnceAndRemovesAfterATenthOfASecond) {
  // Zero, negative and NaN fades all mean a stop without a ramp.
  for (float fade : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    ASSERT_EQ(play("h"), "OK: play 'h' started");
    auto t = env.track("h");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop("h", fade), "OK: stopped 1 track(s)");
    EXPECT_TRUE(t->sink->is_stopped());
    EXPECT_TRUE(env.track("h"));
    EXPECT_TRUE(env.run_until([&] { return !env.track("h"); }, 2s));
    // The lower bound sits under the 100 ms that removal_delay gives for no fade, so it proves a
    // delay without depending on exact timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  }
}

TEST_F(PlayStopTest, FadingStopRampsFromThePresentVolumeAndKeepsTheTrackListed) {
  ASSERT_EQ(play("f"), "OK: play 'f' started");
  auto t = env.track("f");
  // A volume other than the default 1 shows that the ramp starts from the value in force.
  t->volume->set(0.6f);
  t->auto_repeat->set(true);
  EXPECT_EQ(stop("f", 0.4f), "OK: stopped 1 track(s)");
  const TimedRamp r = t->volume_fade->get();
  ASSERT_TRUE(r.start);
  EXPECT_FLOAT_EQ(r.from, 0.6f);
  EXPECT_FLOAT_EQ(r.to, 0.0f);
  EXPECT_FLOAT_EQ(r.seconds, 0.4f);
  EXPECT_FALSE(t->auto_repeat->get());
  EXPECT_FALSE(t->sink->is_stopped());
  // Halfway through the 0.4 s fade a straight ramp from 0.6 stands near 0.3, so 0.5 leaves room.
  // Removal is due only at 0.4 + 0.1 = 0.5 s, hence the track is still listed.
  env.run_for(200ms);
  EXPECT_TRUE(env.track("f"));
  EXPECT_LT(t->effective_gain->load(), 0.5f);
  EXPECT_TRUE(env.run_until([&] { return !env.track("f"); }, 2s));
}

TEST_F(PlayStopTest, NewTrackUnderTheNameSurvivesTheRemovalTask) {
  ASSERT_EQ(play("same"), "OK: play 'same' started");
  EXPECT_EQ(stop("same", 0.3f), "OK: stopped 1 track(s)");
  PlayOptions r = req("same");
  // The fading track still holds the name, so the new one has to replace it.
  r.replace = true;
  ASSERT_EQ(env.run(cmd_play(r, env.engine)), "OK: play 'same' started");
  const auto id = env.track("same")->instance_id;
  // The first stop's removal falls due after 0.3 + 0.1 = 0.4 s. Waiting 700 ms lets it come up
  // while the new track is listed; the unchanged id shows that removal goes by instance, not by
  // name.
  env.run_for(700ms);
  ASSERT_TRUE(env.track("same"));
  EXPECT_EQ(env.track("same")->instance_id, id);
}

TEST_F(PlayStopTest, SoftStopFreesTheNameAndLetsTheTrackPlayOut) {
  ASSERT_EQ(play("s"), "OK: play 's' started");
  auto t = env.track("s");
  // The 5 s fade is ignored in a soft stop: no volume ramp is started below.
  EXPECT_EQ(stop("s", 5.0f, true), "OK: soft stopped 1 track(s)");
  EXPECT_FALSE(env.track("s"));
  EXPECT_TRUE(t->soft_stop->get());
  EXPECT_FALSE(t->sink->is_stopped());
  EXPECT_FALSE(t->volume_fade->get().start);
  EXPECT_EQ(play("s"), "OK: play 's' started");
}

TEST_F(PlayStopTest, SoftStopOfALoopEndsAfterItsPass) {
  const std::string shortclip = env.write_tone("short.wav", 0.2);
  PlayOptions r = req("lp");
  r.file = shortclip;
  ASSERT_EQ(env.run(cmd_loop(r, env.engine)), "OK: loop 'lp' started");
  auto t = env.track("lp");
  // 500 ms is more than two passes of the 0.2 s clip, so a sink that still holds sound proves the
  // loop.
  env.run_for(500ms);
  EXPECT_FALSE(t->sink->empty());  // still looping
  EXPECT_EQ(stop("lp", 0.0f, true), "OK: soft stopped 1 track(s)");
  EXPECT_TRUE(env.run_until([&] { return t->sink->empty(); }, 2s));
}

// The delay is the fade plus 100 ms, so 2 s gives 2.1 s. Negative and NaN fades count as 0, and a
// fade too long for the duration type gives a very long wait instead of wrapping round to a short
// or negative one.
TEST_F(PlayStopTest, RemovalDelaySaturates) {
  EXPECT_EQ(removal_delay(0.0f), 100ms);
  EXPECT_EQ(removal_delay(-5.0f), 100ms);
  EXPECT_EQ(removal_delay(std::numeric_limits<float>::quiet_NaN()), 100ms);
  EXPECT_NEAR(std::chrono::duration<double>(removal_delay(2.0f)).count(), 2.1, 1e-6);
  EXPECT_GT(removal_delay(std::numeric_limits<float>::max()), std::chrono::hours(24 * 365));
}

TEST_F(PlayStopTest, PreStopMatchesExactlyOrByPrefixAndNeedsAFadeTime) {
  struct Case {
    std::string name;
    std::optional<float> fade;
    bool stopped;
  };
  // Here "all" is no keyword as it is for cmd_stop, so it matches nothing. A missing or negative
  // fade leaves the track alone, while 0 stops it at once.
  for (const Case& c : {Case{"all", 0.0f, false}, Case{"pre", std::nullopt, false}, Case{"pre", -1.0f, false},
                        Case{"pre", 0.0f, true}, Case{"p*", 0.0f, true}, Case{"q*", 0.0f, false}}) {
    ASSERT_EQ(play("pre"), "OK: play 'pre' started");
    auto t = env.track("pre");
    env.run(stop_existing_tracks(env.engine, c.name, c.fade));
    EXPECT_EQ(t->sink->is_stopped(), c.stopped) << c.name;
    remove_and_stop_track(*env.engine, "pre");
  }
}

TEST_F(PlayStopTest, DispatcherRowsReachTheHandlers) {
  RequestContext ctx;
  Command p;
  p.action = "play";
  p.name = "d";
  p.file = tone;
  EXPECT_EQ(env.run(dispatch_command(p, std::nullopt, env.engine, ctx)), "OK: play 'd' started");
  Command l = p;
  l.action = "loop";
  l.name = "e";
  EXPECT_EQ(env.run(dispatch_command(l, std::nullopt, env.engine, ctx)), "OK: loop 'e' started");
  EXPECT_TRUE(env.track("e")->looping);
  // No name is set, so the stop selects both the played and the looped track.
  Command s;
  s.action = "stop";
  s.soft_stop = true;
  EXPECT_EQ(env.run(dispatch_command(s, std::nullopt, env.engine, ctx)), "OK: soft stopped 2 track(s)");
}

}  // namespace
}  // namespace velmora

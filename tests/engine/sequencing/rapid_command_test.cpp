// The rapid action over the fake output: replies, the group's cells, its
// scheduler's grid, hold-back and stops, replacement with its carried
// rhythm and fill, the duration track, and the refusals after the first
// shot has started.
#include "engine/sequencing/rapid_command.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/float_text.hpp"
#include "engine/sequencing/rapid_scheduler.hpp"
#include "engine/sequencing/rapid_shots.hpp"
#include "engine/tracks/shot_mix.hpp"
#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackTestEnv;

// Puts `parent` into the map under "music" after 30 ms.
asio::awaitable<void> add_music_later(TrackTestEnv* env, Track parent) {
  // The timer runs on the executor this coroutine was spawned on, so the wait leaves that loop
  // free to run the rapid command meanwhile. `parent` is held by value in the coroutine's frame,
  // but `env` is a bare pointer and has to outlive the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(30ms);
  co_await timer.async_wait(asio::use_awaitable);
  env->engine->tracks.track_map.write([&](TrackMap& m) { m.emplace("music", parent); });
}

asio::awaitable<std::optional<PreparedClip>> prepared(TrackContextHandle engine, SharedAudio audio,
                                                      ClipSettings settings) {
  // A failure becomes nullopt and its text is dropped; the callers only assert that a clip came
  // back.
  Result<PreparedClip> r = co_await prepare_clip(std::move(engine), "a", std::move(audio), settings, 0.0f);
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(r.value());
}

// Runs rapid commands against a fresh environment with a 0.02 s tone as the shot. The debug log
// goes to a file in the test's directory, because several decisions, such as why a scheduler
// stopped, are checked by their log line. Tests hold a copy of a `Track` and watch its shared
// cells, which stay readable after the track has left the map.
class RapidTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string clip, log_path;
  void SetUp() override {
    // Much shorter than the default interval of 0.1 s, so one shot is over before the next is due.
    clip = env.write_tone("shot.wav", 0.02, 48000, 2, 0.5f, 440.0);
    log_path = (env.dir / "debug.log").string();
    env.engine->log.debug_enabled->set(true);
    env.engine->log.debug_path->set(log_path);
  }
  // Builds the request from a `Command` instead of filling its fields, so whatever a test leaves
  // unset has the value a real command would get.
  RapidRequest req(const std::string& name, float interval = 0.1f) {
    Command c;
    c.action = "rapid";
    c.name = name;
    c.file = clip;
    c.repeat_delay = interval;
    return rapid_request_from_command(c, LoadOptions{5s, false, false}, std::nullopt, {});
  }
  std::string rapid(RapidRequest r) { return env.run(cmd_rapid(std::move(r), &env.engine->rapid, env.engine)); }
  // Reads the whole file anew on each call, so a later call also sees the lines added since; a
  // file that cannot be opened gives an empty text.
  std::string log() {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts over the whole output and not per group, so a test has to compare it with a count taken
  // earlier.
  std::size_t sinks() { return env.engine->output.current_handle().mixer()->active_sinks(); }
  // Builds the expected success reply. `clip` is read at the time of the call, so a test that
  // assigns another file to it changes request and expectation together. `every` is text because
  // the reply shows two decimals: 0.1 reads "0.10".
  std::string ok(const std::string& name, const std::string& suffix = " (until stopped)", const char* every = "0.10") {
    return "OK: rapid-fire '" + name + "' from pattern '" + clip + "' every " + every + "s" + suffix +
           " (single grouped track)";
  }
};

TEST_F(RapidTest, RefusalsBeforeAnythingStarts) {
  RapidRequest none = req("g");
  none.play.file = (env.dir / "nothing-*.wav").string();
  EXPECT_EQ(rapid(none), "Error: no files or bank sounds match pattern '" + none.play.file + "'");
  // A plain path to no file gets the same reply as a pattern without matches.
  RapidRequest missing = req("g");
  missing.play.file = (env.dir / "gone.wav").string();
  EXPECT_EQ(rapid(missing), "Error: no files or bank sounds match pattern '" + missing.play.file + "'");
  // This file exists, so it passes the matching and fails only at the load. The cause after the
  // colon is left out of the comparison.
  std::ofstream(env.dir / "bad.wav") << "not a sound";
  RapidRequest bad = req("g");
  bad.play.file = (env.dir / "bad.wav").string();
  EXPECT_EQ(rapid(bad).rfind("Error: failed to load '" + bad.play.file + "': ", 0), 0u);
  EXPECT_EQ(env.track_count(), 0u);

  // A play duration that cannot be a time is refused before the replacement.
  ASSERT_EQ(rapid(req("g")), ok("g"));
  // The reply repeats the refused number in its shortest form, so -1.0 reads "-1".
  struct Case {
    float seconds;
    const char* reply;
  };
  for (const Case& c : {Case{-1.0f, "Error: invalid play_duration -1"},
                        Case{std::numeric_limits<float>::quiet_NaN(), "Error: invalid play_duration NaN"},
                        Case{-0.5f, "Error: invalid play_duration -0.5"}}) {
    RapidRequest r = req("g");
    r.play.replace = true;
    r.play.play_duration = c.seconds;
    EXPECT_EQ(rapid(r), c.reply);
    EXPECT_TRUE(env.track("g")->rapid_active->load()) << "the running group was not replaced";
  }
  EXPECT_EQ(env.track_count(), 1u);
  // A huge one saturates.
  RapidRequest huge = req("h");
  // A 64-bit count of nanoseconds ends near 9.2e9 seconds, far below 1e30, so the sum has to be
  // capped. The deadline is still set, and the reply shows the duration as it was asked for.
  huge.play.play_duration = 1e30f;
  EXPECT_EQ(rapid(huge), ok("h", " for " + fixed_decimal_text(1e30f, 1) + "s"));
  EXPECT_TRUE(env.track("h")->deadline->get());
}

TEST_F(RapidTest, TheGroupsCellsAndFirstShot) {
  // A long shot, so that it still sounds when the cells are looked at.
  clip = env.write_tone("long.wav", 1.0, 48000, 2, 0.5f, 440.0);
  RapidRequest r = req("g");
  r.play.volume = 0.5f;
  r.play.pan = -0.5f;
  r.play.pitch = 12.0f;
  r.play.occlusion = 0.25f;
  r.play.spatial_mode = 1;
  ASSERT_EQ(rapid(r), ok("g"));
  const Track t = *env.track("g");
  EXPECT_TRUE(t.rapid_group);
  EXPECT_TRUE(t.rapid_active->load());
  // The scheduler does the repeating, so the track's own repeat and loop settings stay off.
  EXPECT_FALSE(t.auto_repeat->get());
  EXPECT_FALSE(t.looping);
  EXPECT_EQ(t.current_file->get(), clip);
  EXPECT_EQ(t.volume->get(), 0.5f);
  EXPECT_EQ(t.effective_gain->load(), 0.5f);
  EXPECT_EQ(t.pan->load(), -0.5f);
  // Twelve semitones are one octave: 2^(12/12) = 2.
  EXPECT_FLOAT_EQ(t.pitch_ratio->get(), 2.0f);
  EXPECT_EQ(t.semitones->get(), 12.0f);
  EXPECT_FLOAT_EQ(t.sink->speed(), 2.0f);
  // The volume of 0.5 is held in the group's gain; the sink stays at 1, or the shots would be
  // turned down twice.
  EXPECT_EQ(t.sink->volume(), 1.0f);
  EXPECT_FALSE(t.sink->empty()) << "the first shot plays at once";
  EXPECT_EQ(t.occlusion->load(), 0.25f);
  EXPECT_EQ(t.spatial_mode->load(), 1);
  EXPECT_FALSE(t.tie->get());
  EXPECT_FALSE(t.deadline->get());

  // Formant with a pitch: the shift is in the samples, the sink plays at 1.
  RapidRequest f = req("f");
  f.play.formant = true;
  f.play.pitch = 5.0f;
  ASSERT_EQ(rapid(f), ok("f"));
  const Track ft = *env.track("f");
  // Zero semitones and a ratio of 1 keep the 5 from being applied a second time at playback.
  EXPECT_EQ(ft.semitones->get(), 0.0f);
  EXPECT_EQ(ft.pitch_ratio->get(), 1.0f);
  EXPECT_EQ(ft.sink->speed(), 1.0f);
  EXPECT_TRUE(ft.formant->get());

  // A fade-in starts the group at 0.001 of its volume.
  RapidRequest in = req("in");
  in.play.fadein = 1.5f;
  in.play.volume = 0.8f;
  ASSERT_EQ(rapid(in), ok("in"));
  const Track it = *env.track("in");
  EXPECT_FLOAT_EQ(it.effective_gain->load(), 0.001f);
  // The ramp starts at the gain checked above and ends at the requested 0.8 after 1.5 s.
  const TimedRamp fade = it.volume_fade->get();
  ASSERT_TRUE(fade.start);
  EXPECT_FLOAT_EQ(fade.from, 0.001f);
  EXPECT_FLOAT_EQ(fade.to, 0.8f);
  EXPECT_FLOAT_EQ(fade.seconds, 1.5f);

  // An absent name is the empty name.
  ASSERT_EQ(rapid(req("")), ok(""));
  EXPECT_TRUE(env.track(""));
}

// Shots a group has handed to its mix so far.
std::uint64_t shots_handed(const Track& t) {
  // Before a group has an inbox the count is 0. The local pointer keeps the inbox alive during the
  // read, even if the cell is changed meanwhile.
  std::shared_ptr<ShotInbox> inbox = t.shots->get();
  return inbox ? inbox->handed() : 0;
}

TEST_F(RapidTest, DueInstantsFollowTheGridWithoutDrift) {
  ASSERT_EQ(rapid(req("g", 0.05f)), ok("g", " (until stopped)", "0.05"));
  const Track t = *env.track("g");
  // Collects the distinct due instants by polling. The cell is empty while nothing is armed, and
  // the same instant is seen on many polls, so a value is kept only when it differs from the last
  // one.
  std::vector<Instant> dues;
  env.run_until(
      [&] {
        const auto nf = t.next_fire->get();
        if (nf && (dues.empty() || *nf != dues.back())) dues.push_back(*nf);
        return dues.size() >= 8;
      },
      3s);
  // Stops the test here if the wait ran out, before the steps are judged on too few instants.
  ASSERT_GE(dues.size(), 8u);
  // The comparison is exact, without a tolerance: each due instant is the one before it plus the
  // interval. Counting from the moment of waking would add every late wake to the step.
  for (std::size_t i = 1; i < dues.size(); ++i)
    EXPECT_EQ(dues[i] - dues[i - 1], rapid_delay(0.05f)) << "step " << i << " lies on the grid";
  // Every shot goes through the group's one mix on its own sink.
  EXPECT_TRUE(env.run_until([&] { return shots_handed(t) >= 3; }, 1s));
  EXPECT_TRUE(t.extra_sinks->get().empty());
}

TEST_F(RapidTest, IntervalZeroRunsAtTheFloor) {
  // The reply shows the interval as requested, 0.00, although the scheduler uses its floor.
  ASSERT_EQ(rapid(req("g", 0.0f)), ok("g", " (until stopped)", "0.00"));
  const Track t = *env.track("g");
  std::vector<Instant> dues;
  env.run_until(
      [&] {
        const auto nf = t.next_fire->get();
        if (nf && (dues.empty() || *nf != dues.back())) dues.push_back(*nf);
        return dues.size() >= 6;
      },
      3s);
  ASSERT_GE(dues.size(), 6u);
  // Starts at 2, so the step between the first two instants is not judged.
  for (std::size_t i = 2; i < dues.size(); ++i) {
    const auto step = dues[i] - dues[i - 1];
    // 1 ms apart, or whole milliseconds when grid points were skipped.
    EXPECT_GE(step, std::chrono::nanoseconds(1ms));
    // A step of 3 ms is 3000000 ns and leaves no remainder; 3.4 ms would leave 400000 and be off
    // the grid.
    EXPECT_EQ(step.count() % 1000000, 0) << step.count();
  }
}

TEST_F(RapidTest, AStopUnderAHugeIntervalEndsTheSchedulerWithinASecond) {
  ASSERT_EQ(rapid(req("g", 1e20f)), ok("g", " (until stopped)", fixed_decimal_text(1e20f, 2).c_str()));
  const Track t = *env.track("g");
  // Gives the scheduler time to fire the first shot and arm the next.
  env.run_for(200ms);
  ASSERT_TRUE(t.next_fire->get()) << "armed at the cap";
  // 1e20 seconds do not fit the clock, so the due instant is cut to a cap, which still lies more
  // than a year ahead.
  EXPECT_GT(*t.next_fire->get() - std::chrono::steady_clock::now(), std::chrono::hours(24 * 365));
  ASSERT_EQ(env.run(cmd_stop("g", 0.0f, false, env.engine)), "OK: stopped 1 track(s)");
  const auto stopped = std::chrono::steady_clock::now();
  // An empty `next_fire` marks the scheduler's end. It cannot sleep right through to its due
  // instant, or it would miss the cleared flag for years. The wait allows 1.5 s, longer than the
  // 1.2 s limit below, so a slightly late end is reported by that check.
  EXPECT_TRUE(env.run_until([&] { return !t.next_fire->get(); }, 1500ms)) << "the scheduler ended";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1200ms);
  EXPECT_NE(log().find("rapid scheduler stop: 'g' rapid_flag cleared"), std::string::npos);
}

TEST_F(RapidTest, ATieHoldsShotsBack) {
  ASSERT_EQ(rapid(req("g", 0.02f)), ok("g", " (until stopped)", "0.02"));
  // The copy shares the `tie` cell with the running group, so setting it here reaches the
  // scheduler.
  Track t = *env.track("g");
  TieLink tie;
  tie.parent = "p";
  tie.suspended = true;
  t.tie->set(tie);
  // Three intervals, so that a shot already under way when the tie was set is counted in `before`.
  env.run_for(60ms);
  const std::uint64_t before = shots_handed(t);
  // Fifteen intervals of 0.02 s would have passed in a group that is not held back.
  env.run_for(300ms);
  EXPECT_EQ(shots_handed(t), before) << "no shot while suspended";
  // Re-armed with a linger of 500 ms: still none for a while, then shots.
  tie.suspended = false;
  tie.last_rearm = std::chrono::steady_clock::now();
  // The linger counts from `last_rearm`. The 350 ms below end inside it, about 150 ms early, and
  // the wait after that has a full second for the first new shot.
  tie.linger_ms = 500.0f;
  t.tie->set(tie);
  env.run_for(350ms);
  EXPECT_EQ(shots_handed(t), before) << "none while lingering";
  EXPECT_TRUE(env.run_until([&] { return shots_handed(t) > before; }, 1s)) << "shots again after the linger";
}

TEST_F(RapidTest, AStopTimeEndsTheFiring) {
  // The shot due at 0.3 s would sound after the stop time: its wake finds
  // the deadline reached.
  RapidRequest r = req("g", 0.1f);
  // Shots are due at 0, 0.1 and 0.2 s; the next, at 0.3 s, lies just behind the stop time. The
  // reply rounds 0.295 to one decimal, hence "0.3s".
  r.play.play_duration = 0.295f;
  ASSERT_EQ(rapid(r), ok("g", " for 0.3s"));
  const Track t = *env.track("g");
  // Firing ends first and the track leaves the map later, so the two are awaited in this order.
  EXPECT_TRUE(env.run_until([&] { return !t.rapid_active->load(); }, 2s));
  EXPECT_TRUE(env.run_until([&] { return !env.track("g"); }, 2s)) << "the group ends once its shots are done";
  EXPECT_NE(log().find("rapid scheduler stop: 'g' deadline reached"), std::string::npos);
}

TEST_F(RapidTest, ReplacementCarriesTheRhythmAndPlaysTheFillOnce) {
  ASSERT_EQ(rapid(req("g", 0.2f)), ok("g", " (until stopped)", "0.20"));
  const Track old = *env.track("g");
  // Half of the 0.2 s interval, so the old group's next shot still lies ahead when the replacement
  // comes in.
  env.run_for(100ms);
  const std::optional<Instant> due = old.next_fire->get();
  ASSERT_TRUE(due);
  const std::string fill = env.write_tone("fill.wav", 0.05, 48000, 2, 0.5f, 880.0);
  RapidRequest r = req("g", 0.2f);
  r.play.replace = true;
  // The blanks around the path are trimmed; the log line checked below shows the bare path.
  r.replace_fill = "  " + fill + " ";
  ASSERT_EQ(rapid(r), ok("g", " (until stopped)", "0.20"));
  const Track now = *env.track("g");
  EXPECT_NE(now.instance_id, old.instance_id);
  EXPECT_EQ(shots_handed(now), 1u) << "nothing at once but the fill: the first shot is the old one's next";
  // Carrying the instant over, not the interval, keeps the beat: a fresh 0.2 s from the
  // replacement would shift every later shot.
  EXPECT_EQ(now.next_fire->get(), due) << "the same due instant";
  // The old group moved to a name of its own and fades out.
  EXPECT_FALSE(old.rapid_active->load());
  EXPECT_TRUE(old.soft_stop->get());
  // Read through the old copy, because the key "g" now leads to the new group.
  const std::string moved = old.name->get();
  EXPECT_EQ(moved.rfind("g__rapid_replace_", 0), 0u) << moved;
  EXPECT_EQ(old.name_copy->get(), moved);
  EXPECT_EQ(old.volume_fade->get().to, 0.0f);
  EXPECT_FLOAT_EQ(old.volume_fade->get().seconds, 0.06f);
  // About 0.1 s was left of the interval when the request went out, and the loading used up some
  // of it, so the deferral begins with 0.0.
  EXPECT_NE(log().find("cmd_rapid: replace_existing deferring initial fire by Some(0.0"), std::string::npos);
  EXPECT_NE(log().find("cmd_rapid: replace_fill triggered 'g' with '" + fill + "'"), std::string::npos);
  EXPECT_TRUE(env.run_until([&] { return !env.track(moved); }, 2s)) << "the old group ends";

  // Replacing a plain track: it moves away too; the first shot plays at
  // once and no fill plays.
  env.track("g")->rapid_active->store(false);
  // A bare track placed straight into the map: it has no scheduler and no due instant, so there is
  // no rhythm to carry over.
  Track plain;
  plain.name->set("p");
  plain.instance_id = 999999;
  env.engine->tracks.track_map.write([&](TrackMap& m) { m.emplace("p", plain); });
  RapidRequest over = req("p");
  over.play.replace = true;
  over.replace_fill = fill;
  ASSERT_EQ(rapid(over), ok("p"));
  const Track p = *env.track("p");
  EXPECT_FALSE(p.sink->empty());
  EXPECT_TRUE(p.extra_sinks->get().empty());
  // Checked through the name cell that `plain` shares with the entry in the map.
  EXPECT_EQ(plain.name->get().rfind("p__rapid_replace_", 0), 0u);
  // With `replace` and nothing of the name, it is a plain start; a fill of
  // blanks counts as none.
  RapidRequest fresh = req("q");
  fresh.play.replace = true;
  fresh.replace_fill = "   ";
  ASSERT_EQ(rapid(fresh), ok("q"));
  EXPECT_FALSE(env.track("q")->sink->empty());
}

TEST_F(RapidTest, ADurationTrackTiesAndStopsTheGroup) {
  // The duration track appears 30 ms after the request.
  Track parent;
  // One second of sound: 2 × 48000 samples are 48000 frames of two channels. The deadline below is
  // expected that far ahead.
  parent.samples = std::make_shared<const std::vector<float>>(2 * 48000, 0.1f);
  parent.instance_id = 424242;
  // This only queues the coroutine; it runs once `rapid` drives the loop, so the command looks for
  // "music" before it exists and has to wait.
  asio::co_spawn(env.io, add_music_later(&env, parent), asio::detached);
  RapidRequest r = req("g");
  // The blanks are trimmed here too, as the reply and the tie's parent show.
  r.duration_track = " music ";
  ASSERT_EQ(rapid(r), ok("g", " until 'music' ends"));
  const Track t = *env.track("g");
  const std::optional<TieLink> tie = t.tie->get();
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->parent, "music");
  EXPECT_TRUE(tie->cascade) << "cascades when absent";
  ASSERT_TRUE(t.deadline->get());
  EXPECT_NEAR(std::chrono::duration<double>(*t.deadline->get() - std::chrono::steady_clock::now()).count(), 1.0, 0.1);
  const std::string text = log();
  const auto at = text.find("cmd_rapid: duration track 'music' found after waiting ");
  // Has to stop the test on a miss, since the `substr` below would otherwise start from npos.
  ASSERT_NE(at, std::string::npos) << text;
  // `stoi` reads the digits right after the prefix and stops at the first other character.
  const int waited =
      std::stoi(text.substr(at + std::string("cmd_rapid: duration track 'music' found after waiting ").size()));
  // The track came 30 ms after the request was spawned, part of which the
  // load took: the count is in 5 ms steps.
  EXPECT_EQ(waited % 5, 0);
  // At least one step shows that the command really waited and did not find the track at its first
  // look.
  EXPECT_GE(waited, 5);
  EXPECT_LE(waited, 60);
  EXPECT_NE(text.find("s from now tied_to=Some(TieLink { parent: \"music\", "), std::string::npos) << text;

  // Duration tracks with no finite time left.
  Track looping = parent;
  // A looping track never ends, so its end gives no stop time, although its samples are as finite
  // as the parent's.
  looping.looping = true;
  Track passed = parent;
  // Given a cell of its own: the copies share the parent's cells, and setting the shared deadline
  // would change `parent` and `looping` as well.
  passed.deadline = make_cell<std::optional<Instant>>(std::chrono::steady_clock::now() - 1s);
  env.engine->tracks.track_map.write([&](TrackMap& m) {
    m.emplace("looping", looping);
    m.emplace("passed", passed);
  });
  for (const char* name : {"looping", "passed"}) {
    RapidRequest d = req("x");
    d.duration_track = name;
    EXPECT_EQ(rapid(d), std::string("Error: duration track '") + name + "' has no finite remaining time");
  }
  // A play duration wins over the track's time; the tie stays.
  RapidRequest both = req("both");
  both.duration_track = "looping";
  both.play.play_duration = 2.0f;
  EXPECT_EQ(rapid(both), ok("both", " for 2.0s"));
  EXPECT_TRUE(env.track("both")->tie->get());
  EXPECT_NE(log().find("duration=Some(2.0), duration_track=Some(\"looping\")"), std::string::npos);
  EXPECT_FALSE(env.track("x"));
}

TEST_F(RapidTest, RefusalsAfterTheFirstShotSilenceIt) {
  // With this interval the group fires once and then stays silent, so the sink count taken after
  // the wait does not move by itself.
  ASSERT_EQ(rapid(req("taken", 1e20f)), ok("taken", " (until stopped)", fixed_decimal_text(1e20f, 2).c_str()));
  env.run_for(300ms);
  const std::size_t before = sinks();
  struct Case {
    // Makes one change to a request that would otherwise be accepted, so the reply can come only
    // from that change.
    std::function<void(RapidRequest&)> set;
    std::string reply;
  };
  const Case cases[] = {
      {[](RapidRequest& r) { r.duration_track = "nobody"; }, "Error: duration track 'nobody' not found"},
      {[](RapidRequest& r) { r.play.effect_preset = "warm"; },
       "Error applying effect preset 'warm': Error: effect preset 'warm' not found"},
      {[](RapidRequest& r) { r.play.name = "taken"; }, "Error: 'taken' already exists"},
  };
  for (const Case& c : cases) {
    RapidRequest r = req("new");
    c.set(r);
    EXPECT_EQ(rapid(r), c.reply);
    EXPECT_FALSE(env.track("new"));
    // The mixer needs a moment to let go of a silenced sink; counting at once could still include
    // it.
    env.run_for(30ms);
    EXPECT_EQ(sinks(), before) << c.reply << ": the first shot's sink is gone";
  }
  // Comes last because the entry stays in the engine and would make the cases above fail with this
  // reply instead of their own.
  env.engine->dsp.master_effects.write([](std::vector<BusEffectTemplate>& v) { v.push_back({"nosuch", Command{}}); });
  EXPECT_EQ(rapid(req("new")), "Error applying master effects: Error: unknown effect 'nosuch'");
  env.run_for(30ms);
  EXPECT_EQ(sinks(), before);
}

TEST_F(RapidTest, ShotsShareOnePreparedBufferPerMatch) {
  auto audio = std::make_shared<DecodedAudio>();
  // Three stereo frames: (1,2), (3,4) and (5,6).
  audio->samples = {1, 2, 3, 4, 5, 6};
  audio->channels = 2;
  // Nothing to change: the shots play the decoded samples where they are.
  ClipSettings plain;
  const std::optional<PreparedClip> same_clip = env.run(prepared(env.engine, audio, plain));
  ASSERT_TRUE(same_clip);
  const PreparedClip same = *same_clip;
  // The same address, so the clip points into the decoded audio and nothing was copied.
  EXPECT_EQ(same.samples.get(), &audio->samples);
  // Reversed: one copy, made once.
  ClipSettings reversed;
  reversed.reverse = true;
  const std::optional<PreparedClip> copy_clip = env.run(prepared(env.engine, audio, reversed));
  ASSERT_TRUE(copy_clip);
  const PreparedClip copy = *copy_clip;
  EXPECT_NE(copy.samples.get(), &audio->samples);
  // Reversed by frames and not by samples: the last frame (5,6) comes first, and left and right
  // keep their places. Reversing sample by sample would give 6, 5, 4, 3, 2, 1 and swap the
  // channels.
  EXPECT_EQ(*copy.samples, (std::vector<float>{5, 6, 3, 4, 1, 2}));

  // The shelf keeps the latest clips within its budget, the latest always.
  ClipShelf shelf(2 * 6 * sizeof(float));
  PreparedClip a = same, b = copy, c = same;
  // The shelf looks clips up by `source`, so the three need different names even though `a` and
  // `c` share one buffer.
  a.source = "a";
  b.source = "b";
  c.source = "c";
  shelf.put(a);
  shelf.put(b);
  // This lookup also counts as a use. It makes "a" more recent than "b", which was put later, and
  // so decides which one has to go.
  ASSERT_TRUE(shelf.find("a"));
  EXPECT_EQ(shelf.find("a")->samples.get(), same.samples.get()) << "the same buffer, not a copy";
  shelf.put(c);  // over budget: the least recently used ("b") goes
  EXPECT_EQ(shelf.size(), 2u);
  EXPECT_FALSE(shelf.find("b"));
  EXPECT_TRUE(shelf.find("a"));
  // One byte is less than any clip here needs, yet `put` must not drop the clip it has just been
  // given.
  ClipShelf tiny(1);
  tiny.put(a);
  EXPECT_TRUE(tiny.find("a")) << "the latest stays even over budget";
}

TEST_F(RapidTest, TheDebugLines) {
  RapidRequest r = req("g");
  r.play.play_duration = 2.0f;
  ASSERT_EQ(rapid(r), ok("g", " for 2.0s"));
  // The scheduler writes its start line from its own coroutine, so it needs some time after the
  // reply.
  env.run_for(50ms);
  const std::string text = log();
  EXPECT_NE(text.find("cmd_rapid ENTER: base_name='g', file_pattern='" + clip +
                      "', interval=0.1, volume=1, fadein=0, pan=0, pitch=0, duration=Some(2.0), duration_track=None"),
            std::string::npos)
      << text;
  // The time left is measured a moment after the stop time was set, so 2 s may already read as
  // 1.999.
  const bool resolved =
      text.find("cmd_rapid: stop_time_resolved base='g' stop_time=2.000s from now tied_to=None") != std::string::npos ||
      text.find("cmd_rapid: stop_time_resolved base='g' stop_time=1.999s from now tied_to=None") != std::string::npos;
  EXPECT_TRUE(resolved) << text;
  // Only the fixed beginning is compared, as the instant's number differs from run to run.
  EXPECT_NE(text.find("rapid scheduler start: name='g' deadline=Some(Instant { tv_sec: "), std::string::npos);
}

}  // namespace
}  // namespace velmora

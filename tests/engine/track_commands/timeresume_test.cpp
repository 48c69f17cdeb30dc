// Time-resume: the per-track decision, the playlist walk and the handler
// over the fake output.
#include "engine/track_commands/timeresume/timeresume.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/track_commands/play_stop.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackTestEnv;

// Checks how a paused track is picked up at the point it would have reached without the pause.
// decide_time_resume turns a set of figures and a given "now" into a decision without touching an
// engine. When a playlist has run past its file, that decision seeds a PlaylistWalk, which
// alternates gap and file steps until the paused time is used up. The fixture tests run
// cmd_timeresume on real or hand-placed tracks and date the pause back instead of waiting for it.
constexpr std::uint32_t kRate = 48000;

// A stereo clip of `length` seconds, paused `paused` seconds before now at
// `at` seconds into it.
TimeResumeFigures paused_clip(Instant now, float length, float at, float paused) {
  TimeResumeFigures f;
  // Fractional seconds do not convert to the clock's integer ticks by themselves, so the cast is
  // needed.
  f.paused_at = now - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(paused));
  // Counts are in interleaved samples: whole frames first, then doubled for two channels, which
  // keeps the figure even. A position of 3 s is 3 * 48000 * 2 = 288000.
  f.sample_count = static_cast<std::size_t>(length * kRate) * 2;
  f.channels = 2;
  f.rate = kRate;
  f.play_position = static_cast<std::uint64_t>(at * kRate) * 2;
  return f;
}

Instant seconds_after(Instant t, double s) {
  return t + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

TEST(TimeResumeDecision, Cases) {
  // One fixed "now" feeds both the figures and the decision, so the paused time is exact however
  // slowly the test runs.
  const Instant now = std::chrono::steady_clock::now();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    TimeResumeFigures f;
    TimeResumeKind kind;
    float position;
    // What remains of a limited play duration; empty when the track has no stop deadline.
    std::optional<float> left;
  };
  // Takes the figures by value, so changing one row leaves its source untouched.
  auto with = [](TimeResumeFigures f, auto change) {
    change(f);
    return f;
  };
  const TimeResumeFigures looping10 = with(paused_clip(now, 10, 3, 25), [](auto& f) { f.looping = true; });
  // A track played once restarts at position plus pause, 4 + 3 = 7 s, and is removed when that
  // reaches the end: 4 + 6 = 10 of 10 s, or 4 + 2 = 6 with a loop end of 5. A stop deadline keeps
  // running during the pause: with 20 s left, a pause of 15 s leaves 5 s and one of 25 s removes
  // the track, though the 60 s clip has sound left.
  const Case cases[] = {
      {"playing", with(paused_clip(now, 10, 3, 0), [](auto& f) { f.paused_at.reset(); }),
       TimeResumeKind::AlreadyPlaying, 0, std::nullopt},
      {"streaming resumes in place", with(paused_clip(now, 10, 3, 5), [](auto& f) { f.streaming = true; }),
       TimeResumeKind::ResumeInPlace, 0, std::nullopt},
      {"no buffer resumes in place", with(paused_clip(now, 10, 3, 5), [](auto& f) { f.has_samples = false; }),
       TimeResumeKind::ResumeInPlace, 0, std::nullopt},
      {"looping 10 s at 3 s paused 25 s wraps to 8 s", looping10, TimeResumeKind::Restart, 8, std::nullopt},
      {"loop 2..6 at 5 s paused 3 s wraps to 4 s",
       with(paused_clip(now, 10, 5, 3),
            [](auto& f) {
              // 5 + 3 = 8 s lies 6 s past the loop start; 6 modulo the loop length of 4 is 2, and
              // 2 + 2 gives 4 s.
              f.looping = true;
              f.loop_start = 2.0f;
              f.loop_end = 6.0f;
            }),
       TimeResumeKind::Restart, 4, std::nullopt},
      {"loop from 0 when no loop start", with(paused_clip(now, 10, 9, 3), [](auto& f) { f.looping = true; }),
       TimeResumeKind::Restart, 2, std::nullopt},
      {"NaN loop start counts as 0",
       with(paused_clip(now, 10, 9, 3),
            [&](auto& f) {
              // 9 + 3 = 12 s wraps over the full 10 s to 2 s, as it does with no loop start.
              f.looping = true;
              f.loop_start = nan;
            }),
       TimeResumeKind::Restart, 2, std::nullopt},
      {"loop end before loop start: the whole sound",
       with(paused_clip(now, 10, 9, 3),
            [](auto& f) {
              // Only the end falls back to the clip's 10 s, and the start of 5 stays in force: 12
              // - 5 = 7, modulo 5 is 2, so playback restarts at 7 s.
              f.looping = true;
              f.loop_start = 5.0f;
              f.loop_end = 3.0f;
            }),
       TimeResumeKind::Restart, 7, std::nullopt},
      {"once, 10 s at 4 s paused 3 s restarts at 7 s", paused_clip(now, 10, 4, 3), TimeResumeKind::Restart, 7,
       std::nullopt},
      {"once, paused to the end is removed", paused_clip(now, 10, 4, 6), TimeResumeKind::Remove, 0, std::nullopt},
      {"once, loop end counts as the end", with(paused_clip(now, 10, 4, 2), [](auto& f) { f.loop_end = 5.0f; }),
       TimeResumeKind::Remove, 0, std::nullopt},
      {"30 s play paused after 10 s for 15 s keeps 5 s",
       with(paused_clip(now, 60, 10, 15), [&](auto& f) { f.stop_deadline = seconds_after(*f.paused_at, 20); }),
       TimeResumeKind::Restart, 25, 5.0f},
      {"30 s play paused after 10 s for 25 s is removed",
       with(paused_clip(now, 60, 10, 25), [&](auto& f) { f.stop_deadline = seconds_after(*f.paused_at, 20); }),
       TimeResumeKind::Remove, 0, std::nullopt},
      {"zero rate and channels count as 1",
       with(paused_clip(now, 10, 0, 1),
            [](auto& f) {
              // Counting zero as 1 avoids a division by zero. The length divides by the channel
              // count, but the play position still counts two samples a frame: 4 / 2 = 2 s, plus 1
              // s of pause gives 3 s.
              f.rate = 0;
              f.channels = 0;
              f.sample_count = 10;  // 10 s at one sample a second
              f.play_position = 4;  // 2 s
            }),
       TimeResumeKind::Restart, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    const TimeResumeDecision d = decide_time_resume(c.f, now);
    EXPECT_EQ(d.kind, c.kind) << c.what;
    // Other kinds do not use the position, so it is compared for restarts only.
    if (c.kind == TimeResumeKind::Restart) {
      EXPECT_NEAR(d.position, c.position, 1e-3) << c.what;
    }
    // Has to abort on a mismatch, because the next check reads through the optional.
    ASSERT_EQ(d.left.has_value(), c.left.has_value()) << c.what;
    if (c.left) {
      EXPECT_NEAR(*d.left, *c.left, 1e-3) << c.what;
    }
  }
}

TEST(TimeResumeDecision, PlaylistPastItsFileWalks) {
  const Instant now = std::chrono::steady_clock::now();
  TimeResumeFigures f = paused_clip(now, 10, 9, 2.5f);
  // 9 + 2.5 s runs past the 10 s file. Without auto-repeat that would remove the track; with it
  // the decision is a walk that carries the raw position, end and pause for the walk to subtract.
  f.auto_repeat = true;
  const TimeResumeDecision d = decide_time_resume(f, now);
  ASSERT_EQ(d.kind, TimeResumeKind::Walk);
  EXPECT_NEAR(d.position, 9, 1e-3);
  EXPECT_NEAR(d.end, 10, 1e-3);
  EXPECT_NEAR(d.paused, 2.5, 1e-3);

  // Repeat delay 2 s: the pause ran 1.5 s past the end, so 1.5 s of the gap
  // are spent and 0.5 s are left to wait.
  PlaylistWalk w = start_playlist_walk(d, 2.0f);
  const WalkStep gap = walk_through_gap(w);
  EXPECT_EQ(gap.kind, WalkStepKind::GapWait);
  EXPECT_FLOAT_EQ(gap.gap, 2.0f);
  EXPECT_NEAR(gap.spent, 1.5f, 1e-3);
}

TEST(TimeResumeWalk, Steps) {
  struct Case {
    const char* what;
    float rest, gap;
    // An empty entry stands for a file that failed to load.
    std::vector<std::optional<float>> files;  // lengths of the files picked
    WalkStepKind last;
    float position;  // of the restart, or spent of the gap wait
    std::size_t files_used;
  };
  // With rest 5 and no gap, a 3 s file leaves 2 s, which lands in the second file. With rest 3.5
  // and gap 1, the gap leaves 2.5, the 2 s file leaves 0.5, and that falls inside the next gap. An
  // empty file has to end the walk: with no gap it would use up no time, and the walk could go on
  // for ever.
  const Case cases[] = {
      {"no gap, lands in the second file", 5, 0, {3.0f, 4.0f}, WalkStepKind::Restart, 2, 2},
      {"gap used up, lands in the first file", 3, 1, {4.0f}, WalkStepKind::Restart, 2, 1},
      {"ends inside the second gap", 3.5f, 1, {2.0f}, WalkStepKind::GapWait, 0.5f, 1},
      {"a failed load restarts that file at 0", 5, 0, {std::nullopt}, WalkStepKind::Restart, 0, 1},
      {"an empty file restarts at 0", 5, 0, {0.0f}, WalkStepKind::Restart, 0, 1},
      {"a negative repeat delay counts as 0", 1, -3, {4.0f}, WalkStepKind::Restart, 1, 1},
  };
  for (const Case& c : cases) {
    TimeResumeDecision d;
    d.kind = TimeResumeKind::Walk;
    // Position and end are both 0, so nothing of the current file is left and the whole pause goes
    // into the walk.
    d.position = 0;
    d.end = 0;
    d.paused = c.rest;
    PlaylistWalk w = start_playlist_walk(d, c.gap);
    WalkStep step;
    std::size_t used = 0;
    // A gap comes before each file, and Continue means paused time is still left. Either step may
    // end the walk.
    for (;;) {
      step = walk_through_gap(w);
      if (step.kind != WalkStepKind::Continue) break;
      // Fails the row when the walk asks for more files than it lists, before the index runs over.
      ASSERT_LT(used, c.files.size()) << c.what;
      step = walk_through_file(w, c.files[used++]);
      if (step.kind != WalkStepKind::Continue) break;
    }
    EXPECT_EQ(step.kind, c.last) << c.what;
    EXPECT_NEAR(c.last == WalkStepKind::GapWait ? step.spent : step.position, c.position, 1e-4) << c.what;
    EXPECT_EQ(used, c.files_used) << c.what;
  }
}

class TimeResumeTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string tone;
  void SetUp() override { tone = env.write_tone("tone.wav", 2.0); }

  std::string start(const std::string& name, bool loop) {
    PlayOptions p;
    p.name = name;
    p.file = tone;
    p.load_timeout = 5s;
    return env.run(loop ? cmd_loop(p, env.engine) : cmd_play(p, env.engine));
  }
  std::string timeresume(const std::string& name) { return env.run(cmd_timeresume(name, env.engine)); }
  void pause_since(const std::string& name, std::chrono::nanoseconds ago) {
    // This is a copy of the track, but its cells are shared with the listed one, so setting the
    // pause time through it reaches the engine.
    Track t = *env.track(name);
    t.paused_at->set(std::chrono::steady_clock::now() - ago);
    if (t.sink) t.sink->set_paused(true);
  }
  // A track placed straight into the map: `length` s of stereo silence at
  // `at` s, playing `file`.
  Track& place(const std::string& name, float length, float at, const std::string& file) {
    Track t;
    t.samples = std::make_shared<const std::vector<float>>(static_cast<std::size_t>(length * kRate) * 2, 0.0f);
    t.current_len->set(t.samples->size());
    t.current_file->set(file);
    t.cursor->store(static_cast<std::uint64_t>(at * kRate) * 2);
    t.name->set(name);
    // A fixed id lets a test see whether the same instance survived or a restart took its place.
    t.instance_id = 1000;
    // Returns the entry in the map, not the local track, because plain fields such as `streaming`
    // and `looping` can only be changed there.
    return env.engine->tracks.track_map.write([&](TrackMap& m) -> Track& { return m[name] = t; });
  }
};

TEST_F(TimeResumeTest, RepliesForNamesAndSelections) {
  EXPECT_EQ(timeresume("nobody"), "Error: 'nobody' not found");
  // A pattern or an empty name that selects nothing is no error, unlike an exact name.
  EXPECT_EQ(timeresume("x*"), "No tracks to timeresume");
  EXPECT_EQ(timeresume(""), "No tracks to timeresume");
}

TEST_F(TimeResumeTest, AbsentNameRestartsEveryPausedTrackAndCountsThePlayingOnes) {
  ASSERT_EQ(start("a", true), "OK: loop 'a' started");
  ASSERT_EQ(start("b", true), "OK: loop 'b' started");
  const std::uint64_t old_id = env.track("a")->instance_id;
  // Only a is paused. b keeps playing and shows up in the reply's second count.
  pause_since("a", 500ms);
  EXPECT_EQ(timeresume(""), "OK: timeresumed 1 track(s) (1 already playing)");
  const Track a = *env.track("a");
  EXPECT_NE(a.instance_id, old_id) << "a restart is a new instance";
  EXPECT_FALSE(a.paused_at->get().has_value());
  EXPECT_EQ(a.current_file->get(), tone);
  EXPECT_TRUE(a.looping);
}

TEST_F(TimeResumeTest, AOnceTrackPausedPastItsEndIsRemoved) {
  ASSERT_EQ(start("b", false), "OK: play 'b' started");
  // 5 s is longer than the whole 2 s tone, so wherever it was paused its end has passed. Removing
  // it still gives an OK, with a count of 0.
  pause_since("b", 5s);
  EXPECT_EQ(timeresume("b"), "OK: timeresumed 0 track(s)");
  EXPECT_FALSE(env.track("b").has_value());
}

TEST_F(TimeResumeTest, AStreamingTrackResumesInPlace) {
  Track& t = place("s", 10, 3, "/nowhere/s.wav");
  t.streaming = true;
  t.paused_at->set(std::chrono::steady_clock::now() - 2s);
  EXPECT_EQ(timeresume("s"), "OK: timeresumed 1 track(s)");
  const Track now = *env.track("s");
  EXPECT_EQ(now.instance_id, 1000u);
  EXPECT_FALSE(now.paused_at->get().has_value());
  // The cursor stays at 3 s; the 2 s of pause are not added.
  EXPECT_EQ(now.cursor->load(), static_cast<std::uint64_t>(3 * kRate) * 2);
}

TEST_F(TimeResumeTest, APlaylistPausedPastItsFileWaitsOutTheRestOfTheGap) {
  // The file does not exist, so the gap wait has to manage without loading it. 9 + 2.5 s is 1.5 s
  // past the 10 s end.
  Track& t = place("bgm", 10, 9, "/nowhere/one.wav");
  t.auto_repeat->set(true);
  t.repeat_delay->set(2.0f);
  t.paused_at->set(std::chrono::steady_clock::now() - 2500ms);
  EXPECT_EQ(timeresume("bgm"), "OK: timeresumed 1 track(s)");
  const Track now = *env.track("bgm");
  EXPECT_EQ(now.instance_id, 1000u) << "a gap wait keeps the instance";
  EXPECT_FALSE(now.paused_at->get().has_value());
  EXPECT_EQ(now.cursor->load(), 0u);
  // The shorter wait comes from a start time set back by 1.5 s, not from a lower delay, so later
  // gaps keep their full 2 s.
  EXPECT_EQ(now.repeat_delay->get(), 2.0f);
  const auto anchor = now.started_at->get();
  ASSERT_TRUE(anchor.has_value());
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - *anchor).count();
  EXPECT_NEAR(spent, 1.5, 0.1) << "1.5 s of the 2 s gap count as spent";
}

TEST_F(TimeResumeTest, AFailedRestartIsReportedNotHidden) {
  // The file cannot be loaded, and looping makes the decision a restart, so the load has to fail
  // inside the handler.
  Track& t = place("gone", 10, 2, "/nowhere/gone.wav");
  t.looping = true;
  t.paused_at->set(std::chrono::steady_clock::now() - 1s);
  const std::string reply = timeresume("gone");
  // rfind from position 0 is a prefix test; the wording after "Error" is left open.
  EXPECT_EQ(reply.rfind("Warning: timeresumed 0 track(s); 'gone' not restarted: Error", 0), 0u) << reply;
  EXPECT_FALSE(env.track("gone").has_value()) << "the replace stopped the old instance";
}

}  // namespace
}  // namespace velmora

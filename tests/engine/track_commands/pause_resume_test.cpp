// Pausing and resuming tracks: targets, counts, sinks and time marks.
#include "engine/track_commands/pause_resume.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/audio/playback.hpp"
#include "trackcmd_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackCommandTest;

// Pausing stops a track's main and extra sinks and records the instant in paused_at. Resuming
// starts the sinks again, clears that mark and moves the deadline and the repeat anchor on by the
// length of the pause. The tests check the counts in the replies, the state of the sinks and the
// moved times, with marks set in the past in place of long waits. shift_instant, tested last, does
// the addition without overflowing.
class PauseResume : public TrackCommandTest {
 protected:
  audio::Mixer mixer{48000};
  Track& add_playing(const std::string& name, int extra_sinks = 0) {
    Track& t = add_track(name);
    t.sink = mixer.add_sink();
    t.extra_sinks->write([&](auto& v) {
      for (int i = 0; i < extra_sinks; ++i) v.push_back(mixer.add_sink());
    });
    return t;
  }
  // The main sink comes first and the extra ones follow, so a track with two extras gives three
  // flags.
  static std::vector<bool> sink_flags(const Track& t) {
    std::vector<bool> out{t.sink->is_paused()};
    t.extra_sinks->read([&](const auto& v) {
      for (const auto& s : v) out.push_back(s->is_paused());
    });
    return out;
  }
};

TEST_F(PauseResume, EmptyEngine) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // A target that may stand for many tracks (none, empty, "all" or a wildcard) reports that there
  // is nothing to do. A plain name that is missing is an error.
  const Case cases[] = {
      {R"({"action":"pause"})", "No tracks to pause"},
      {R"({"action":"pause","name":""})", "No tracks to pause"},
      {R"({"action":"pause","name":"all"})", "No tracks to pause"},
      {R"({"action":"pause","name":"*"})", "No tracks to pause"},
      {R"({"action":"pause","name":"x"})", "Error: 'x' not found"},
      {R"({"action":"resume"})", "No tracks to resume"},
      {R"({"action":"resume","name":"all"})", "No tracks to resume"},
      {R"({"action":"resume","name":"k*"})", "No tracks to resume"},
      {R"({"action":"resume","name":"x"})", "Error: 'x' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

TEST_F(PauseResume, CountsInOrder) {
  add_playing("kick");
  add_playing("snare");
  // A track really called "all" does not change what "all" means: the word still picks every
  // track, so pausing it below counts 2 new and 1 already paused.
  add_playing("all");
  struct Case {
    const char* request;
    const char* reply;
  };
  // One engine, the requests in order.
  const Case cases[] = {
      {R"({"action":"resume"})", "OK: resumed 0 track(s) (3 already playing)"},
      {R"({"action":"pause","name":"kick"})", "OK: paused 1 track(s)"},
      {R"({"action":"pause","name":"kick"})", "OK: paused 0 track(s) (1 already paused)"},
      {R"({"action":"pause","name":"k*"})", "OK: paused 0 track(s) (1 already paused)"},
      {R"({"action":"pause","name":"zz*"})", "No tracks to pause"},
      {R"({"action":"pause","name":"Kick"})", "Error: 'Kick' not found"},
      {R"({"action":"pause","name":"all"})", "OK: paused 2 track(s) (1 already paused)"},
      {R"({"action":"pause"})", "OK: paused 0 track(s) (3 already paused)"},
      {R"({"action":"resume","name":"snare"})", "OK: resumed 1 track(s)"},
      {R"({"action":"resume","name":"*"})", "OK: resumed 2 track(s) (1 already playing)"},
      {R"({"action":"pause","name":""})", "OK: paused 3 track(s)"},
      {R"({"action":"resume","name":""})", "OK: resumed 3 track(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

TEST_F(PauseResume, EverySinkFollowsAndPausedAtIsKept) {
  Track& t = add_playing("rapid", 2);
  Track& other = add_playing("other");
  EXPECT_EQ(cmd_pause("rapid", *engine), "OK: paused 1 track(s)");
  EXPECT_EQ(sink_flags(t), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(sink_flags(other), (std::vector<bool>{false}));
  const auto first = t.paused_at->get();
  ASSERT_TRUE(first.has_value());
  // Lets the clock move on, so that a mark written again by the second pause would differ from the
  // first.
  std::this_thread::sleep_for(2ms);
  cmd_pause("rapid", *engine);
  EXPECT_EQ(t.paused_at->get(), first) << "a second pause keeps the first instant";

  EXPECT_EQ(cmd_resume("rapid", *engine), "OK: resumed 1 track(s)");
  EXPECT_EQ(sink_flags(t), (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(t.paused_at->get().has_value());
}

TEST_F(PauseResume, ResumeShiftsDeadlineAndRepeatAnchorByThePause) {
  Track& t = add_playing("a");
  Track& plain = add_playing("b");
  const Instant now = std::chrono::steady_clock::now();
  // Paused 60 s ago with 6 s of play left; its repeat delay began 1 s before
  // the pause.
  t.paused_at->set(now - 60s);
  t.sink->pause();
  // The deadline is already 54 s past, and moving it by the 60 s pause puts it 6 s ahead. In the
  // same way the anchor goes from 61 s ago to 1 s ago.
  t.deadline->set(now - 54s);
  t.started_at->set(now - 61s);
  // Only the mark is set and the sink was never paused, yet the track counts as resumed: paused_at
  // decides.
  plain.paused_at->set(now - 5s);
  EXPECT_EQ(cmd_resume("*", *engine), "OK: resumed 2 track(s)");
  const Instant after = std::chrono::steady_clock::now();
  const auto deadline = t.deadline->get();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, now + 6s);
  // Resume reads the clock somewhere between now and after, so the two instants bound the result.
  EXPECT_LE(*deadline, after + 6s);
  const auto anchor = t.started_at->get();
  ASSERT_TRUE(anchor.has_value());
  EXPECT_GE(*anchor, now - 1s);
  EXPECT_LE(*anchor, after - 1s);
  EXPECT_FALSE(plain.deadline->get().has_value()) << "an absent deadline stays absent";
  EXPECT_FALSE(plain.started_at->get().has_value());
}

TEST_F(PauseResume, PauseAfterResumeInstantCountsNoTime) {
  Track& t = add_playing("a");
  const Instant later = std::chrono::steady_clock::now() + 1h;
  const Instant deadline = std::chrono::steady_clock::now() + 10s;
  // A mark in the future would make the pause negative and pull the deadline back by about an
  // hour. It counts as zero instead.
  t.paused_at->set(later);
  t.deadline->set(deadline);
  cmd_resume("a", *engine);
  EXPECT_EQ(t.deadline->get(), deadline);
}

TEST(ShiftInstant, OverflowFallsBack) {
  // Differs from every result that does not overflow, so a wrong use of the fallback shows.
  const Instant fallback = Instant(std::chrono::seconds(5));
  struct Case {
    Instant at;
    std::chrono::nanoseconds by;
    Instant expect;
  };
  // A sum beyond the largest instant gives the fallback. The last case lands exactly on the
  // maximum, which still fits and is returned.
  const Case cases[] = {
      {Instant(std::chrono::seconds(10)), 3s, Instant(std::chrono::seconds(13))},
      {Instant(std::chrono::seconds(10)), 0s, Instant(std::chrono::seconds(10))},
      {Instant::max() - 1s, 2s, fallback},
      {Instant::max(), 1ns, fallback},
      {Instant::max() - 2s, 2s, Instant::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shift_instant(c.at, c.by, fallback), c.expect) << c.at.time_since_epoch().count();
}

}  // namespace
}  // namespace velmora

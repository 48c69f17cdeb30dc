// The tie gate, driven with chosen instants over tracks on a fake output.
#include "engine/sequencing/tie_gate.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/sequencing/ties.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;
using namespace std::chrono_literals;

// dB -> the peak that reads as that level.
float level(float db) { return std::pow(10.0f, db / 20.0f); }

// Tests call the gate directly with instants counted from t0, so holds and fades pass without
// sleeping. Copies of a Track share their slots: a tie made by name through the map is visible in
// the copy a test holds, and a peak stored in that copy is what the gate reads.
class TieGate : public ::testing::Test {
 protected:
  TrackTestEnv env;
  // Built from env.dir, so it has to be declared after env, because members are initialised in
  // declaration order.
  std::string log_path = (env.dir / "debug.log").string();
  Instant t0 = std::chrono::steady_clock::now();

  TieGate() {
    install_tie_gate(env.engine->hooks);
    // The log has to be on, since several tests tell why a child was stopped only from the text in
    // this file.
    env.engine->log.debug_enabled->set(true);
    env.engine->log.debug_path->set(log_path);
  }

  // A registered track playing 10 s of silence on its own sink.
  Track add(const std::string& name, float peak_db = 0.0f) {
    // The samples are silent, so the level the gate measures is the peak stored here and not the
    // audio. The default of 0 dB is a peak of 1.0, and -40 dB is 0.01.
    Track t;
    t.instance_id = next_instance_id(env.engine->tracks.track_id_counter);
    t.sink = create_sink(env.engine->output).value();
    auto buf = std::make_shared<const std::vector<float>>(48000 * 10 * 2, 0.0f);
    t.sink->append(build_track_source(buf, 2, 48000, nullptr, 0, std::nullopt, t.cursor, env.engine->playback_tap));
    t.samples = buf;
    t.name->set(name);
    t.name_copy->set(name);
    t.peak->store(level(peak_db));
    // Adding a name again replaces its entry, which lets HoldTimeMustPassBelowWithoutATickAbove
    // reuse its names for each case.
    env.engine->tracks.track_map.write([&](TrackMap& m) { m.insert_or_assign(name, t); });
    return t;
  }
  // A test's own copy of the track can outlive the map entry and keep the sink alive, so the sink
  // is stopped explicitly before the erase. An unknown name changes nothing.
  void remove(const std::string& name) {
    env.engine->tracks.track_map.write([&](TrackMap& m) {
      if (auto it = m.find(name); it != m.end()) {
        if (it->second.sink) it->second.sink->stop();
        m.erase(it);
      }
    });
  }
  // Returns the command's reply. Tests that do not care about its wording compare only the first
  // three characters, "OK:".
  std::string tie(const std::string& child, const std::string& parent, TieValues v = {}) {
    return cmd_tie(child, parent, v, *env.engine);
  }
  void gate(const Track& t, Instant at) { run_tie_gate(t, *env.engine, at); }
  bool tied(const Track& t) { return t.tie->get().has_value(); }
  // A soft stop shows as a deadline at or before the given instant. A deadline still ahead, such
  // as one taken over from a parent, does not count.
  bool stopping(const Track& t, Instant at) {
    auto dl = t.deadline->get();
    return dl && *dl <= at;
  }
  // The file is read anew on each call and grows through the whole test, so looped cases use
  // numbered track names to keep their lines apart.
  std::string log_text() {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Without retie_on_recover a firing gate is final: it removes the tie and soft-stops the child.
  static TieValues gated(float min_db, std::optional<float> hold = std::nullopt) {
    TieValues v;
    v.min_db = min_db;
    v.hold_ms = hold;
    return v;
  }
  // With retie_on_recover a firing gate keeps the tie and suspends the child, so that it can come
  // back when the parent gets loud again.
  static TieValues suspending(float min_db, const char* recover = "resume") {
    TieValues v = gated(min_db);
    v.retie_on_recover = true;
    v.recover = recover;
    return v;
  }
};

TEST_F(TieGate, MissingParentsSoftStopAndUntieNamingThemInOrder) {
  Track child = add("child");
  add("a");
  add("b");
  add("c");
  TieValues v;
  v.parents = std::vector<std::string>{"b", "c"};
  ASSERT_EQ(tie("child", "a", v), "OK: 'child' tied to 'a' (will stop when 'a' stops)");
  // The parent named in the command comes first and the listed ones follow. The log line below
  // names the missing ones in this same order.
  EXPECT_EQ(child.tie->get()->parents, (std::vector<std::string>{"a", "b", "c"}));
  gate(child, t0);
  EXPECT_TRUE(tied(child));
  EXPECT_FALSE(child.deadline->get().has_value());
  remove("a");
  remove("c");
  // Parent b is still there, so the child ends although not all of its parents are gone, and the
  // log leaves b out.
  gate(child, t0 + 16ms);
  EXPECT_FALSE(tied(child));
  EXPECT_TRUE(stopping(child, t0 + 16ms));
  EXPECT_NE(log_text().find("'child' soft stopping (tied parent(s) missing: a,c)"), std::string::npos) << log_text();
}

TEST_F(TieGate, AParentThatFinishedOrReachedItsDeadlineEndsTheChild) {
  {
    Track child = add("c1");
    Track p = add("p1");
    ASSERT_EQ(tie("c1", "p1").substr(0, 3), "OK:");
    p.sink->stop();  // drained, no repeat
    gate(child, t0);
    EXPECT_FALSE(tied(child));
    EXPECT_NE(log_text().find("'c1' soft stopping (tied parent 'p1' finished)"), std::string::npos);
  }
  {
    // A parent's deadline becomes the child's when earlier; reached, it ends the child.
    Track child = add("c2");
    Track p = add("p2");
    child.deadline->set(t0 + 5s);
    p.deadline->set(t0 + 1s);
    ASSERT_EQ(tie("c2", "p2").substr(0, 3), "OK:");
    gate(child, t0);
    // The child had 5 s and the parent 1 s, so the child takes the earlier one. It stays tied
    // because that instant has not come yet.
    EXPECT_EQ(child.deadline->get(), t0 + 1s);
    EXPECT_TRUE(tied(child));
    p.deadline->set(t0 + 3s);
    gate(child, t0 + 10ms);
    EXPECT_EQ(child.deadline->get(), t0 + 1s) << "a later parent deadline never moves the child's";
    // The gate runs exactly at the parent's deadline, which already counts as reached.
    p.deadline->set(t0 + 20ms);
    gate(child, t0 + 20ms);
    EXPECT_FALSE(tied(child));
    EXPECT_NE(log_text().find("'c2' soft stopping (tied parent 'p2' deadline reached)"), std::string::npos);
  }
}

TEST_F(TieGate, OrFiresOnAnyParentBelowAndFiresOnlyWhenAllAre) {
  struct Case {
    const char* logic;
    float a_db, b_db;
    bool fires;
  };
  const Case cases[] = {
      {"or", -10.0f, -40.0f, true},   {"or", -40.0f, -10.0f, true},  {"or", -10.0f, -10.0f, false},
      {"and", -10.0f, -40.0f, false}, {"AND", -40.0f, -40.0f, true}, {"and", -40.0f, -10.0f, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Fresh names for each case keep a child from meeting the tie or deadline of an earlier case.
    const std::string k = std::to_string(n++);
    Track child = add("child" + k);
    add("a" + k, c.a_db);
    add("b" + k, c.b_db);
    TieValues v = gated(-30.0f);
    v.parents = std::vector<std::string>{"b" + k};
    v.parent_logic = c.logic;
    ASSERT_EQ(tie("child" + k, "a" + k, v).substr(0, 3), "OK:");
    gate(child, t0);
    // These ties do not re-arm, so a missing tie means that the gate fired, and the deadline check
    // confirms the soft stop.
    EXPECT_EQ(!tied(child), c.fires) << c.logic << " " << c.a_db << " " << c.b_db;
    EXPECT_EQ(stopping(child, t0), c.fires) << c.logic << " " << c.a_db << " " << c.b_db;
  }
  // The reason names the first parent below, its threshold and its level.
  EXPECT_NE(log_text().find("'child0' tie threshold triggered (tied parent 'b0' below -30.0 dB for 0 ms (measured "
                            "-40.0 dB))"),
            std::string::npos)
      << log_text();
}

TEST_F(TieGate, HoldTimeMustPassBelowWithoutATickAbove) {
  struct Case {
    std::optional<float> hold;
    std::chrono::milliseconds fires_at;
  };
  // With a 500 ms hold the parent is below at 0 and 200 ms, above at 300 and below again at 400.
  // The hold then counts from 400: 899 ms is too early and 900 ms fires. Had the loud tick not
  // reset it, the count from 0 would have run out by 899 ms. An absent or zero hold fires on its
  // first tick below.
  for (const Case c : {Case{std::nullopt, 0ms}, Case{0.0f, 0ms}, Case{500.0f, 500ms}}) {
    Track child = add("child");
    Track p = add("p", -40.0f);
    ASSERT_EQ(tie("child", "p", gated(-30.0f, c.hold)).substr(0, 3), "OK:");
    if (c.fires_at > 0ms) {
      gate(child, t0);
      gate(child, t0 + 200ms);
      p.peak->store(level(-10.0f));  // one tick above starts the hold again
      gate(child, t0 + 300ms);
      p.peak->store(level(-40.0f));
      gate(child, t0 + 400ms);
      gate(child, t0 + 400ms + c.fires_at - 1ms);
      EXPECT_TRUE(tied(child)) << "fired before the hold";
    }
    gate(child, t0 + 400ms + c.fires_at);
    EXPECT_FALSE(tied(child)) << (c.hold ? *c.hold : -1.0f);
  }
}

TEST_F(TieGate, SuspendToSilenceKeepsTheChildAndRearmsAtMinDbPlusSix) {
  Track child = add("child");
  child.volume->set(0.8f);
  Track p = add("p", -40.0f);
  ASSERT_EQ(tie("child", "p", suspending(-30.0f)),
            "OK: 'child' tied to 'p' (will stop when 'p' stops or falls below -30.0 dB (auto-retie) re-arms above "
            "-24.0 dB recover=resume)");
  gate(child, t0);
  auto tie_now = child.tie->get();
  ASSERT_TRUE(tie_now);
  EXPECT_TRUE(tie_now->suspended);
  EXPECT_FALSE(tie_now->armed);
  // The volume is saved when the tie suspends, because the fade back needs the old 0.8 as its
  // target.
  EXPECT_EQ(tie_now->saved_volume, 0.8f);
  EXPECT_TRUE(child.sink->is_paused());
  const TimedRamp fade = child.volume_fade->get();
  EXPECT_EQ(fade.to, 0.0f);  // target_gain 0
  EXPECT_FLOAT_EQ(fade.seconds, 0.03f);
  // The finished fade to silence leaves the child registered and suspended.
  TrackControl ctl(child, env.engine);
  // The 0.03 s fade is over by now. Reaching silence would normally end a track, so the control
  // round has to see the suspension and answer Tick.
  EXPECT_EQ(ctl.control_round(t0 + 100ms), TrackControl::Next::Tick);
  EXPECT_EQ(ctl.control_round(t0 + 200ms), TrackControl::Next::Tick);
  // Not yet at the re-arm level: -25 dB stays suspended; -24 dB brings it back.
  p.peak->store(level(-25.0f));
  gate(child, t0 + 300ms);
  EXPECT_TRUE(child.tie->get()->suspended);
  // The tiny factor lifts the peak just above -24 dB, so rounding in the conversion to dB and back
  // cannot leave it below the re-arm level.
  p.peak->store(level(-24.0f) * 1.0001f);
  gate(child, t0 + 400ms);
  tie_now = child.tie->get();
  EXPECT_FALSE(tie_now->suspended);
  EXPECT_TRUE(tie_now->armed);
  EXPECT_FALSE(child.sink->is_paused());
  EXPECT_EQ(child.volume_fade->get().to, 0.8f);
  EXPECT_NE(log_text().find("'child' tie re-armed on 'p' ("), std::string::npos);
  // A volume fade to silence still ends it.
  child.volume_fade->set(TimedRamp{t0 + 500ms, 0.8f, 0.0f, 0.01f});
  // The tie is armed again, so nothing excuses the silence: this fade ended at 510 ms and the
  // round at 600 ms answers End.
  EXPECT_EQ(ctl.control_round(t0 + 600ms), TrackControl::Next::End);
}

TEST_F(TieGate, TargetGainAndRecoverModesShapeTheSuspension) {
  // While suspended, resume pauses the sink and restart stops it. With gate_scheduler_only the
  // sink is left alone, and just the volume fade is applied.
  struct Case {
    const char* recover;
    bool scheduler_only;
    bool paused, stopped;
  };
  const Case cases[] = {
      {"resume", false, true, false},
      {"restart", false, false, true},
      {"resume", true, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string k = std::to_string(n++);
    Track child = add("child" + k);
    child.volume->set(0.8f);
    Track p = add("p" + k, -40.0f);
    TieValues v = suspending(-30.0f, c.recover);
    v.target_gain = 0.5f;
    v.gate_scheduler_only = c.scheduler_only;
    ASSERT_EQ(tie("child" + k, "p" + k, v).substr(0, 3), "OK:");
    gate(child, t0);
    const TimedRamp fade = child.volume_fade->get();
    // The target gain scales the child's own volume instead of replacing it: 0.5 of 0.8 is 0.4.
    // The way back starts from that 0.4 and ends at the saved 0.8.
    EXPECT_FLOAT_EQ(fade.to, 0.4f) << k;
    EXPECT_EQ(child.sink->is_paused(), c.paused) << k;
    EXPECT_EQ(child.sink->is_stopped(), c.stopped) << k;
    // A track its tie holds stopped has not ended.
    TrackControl ctl(child, env.engine);
    EXPECT_EQ(ctl.control_round(t0 + 100ms), TrackControl::Next::Tick) << k;
    p.peak->store(level(0.0f));
    gate(child, t0 + 200ms);
    EXPECT_FALSE(child.sink->is_paused()) << k;
    // After restart the sink had been stopped, so sound in it again means that the gate gave it a
    // new source.
    EXPECT_FALSE(child.sink->empty()) << k << ": playing again";
    const TimedRamp back = child.volume_fade->get();
    EXPECT_FLOAT_EQ(back.from, 0.4f) << k;
    EXPECT_FLOAT_EQ(back.to, 0.8f) << k;
  }
}

// Muting can fire a tie that has no min_db, but the re-arm level is derived from min_db, so
// without one there is nothing to rise above. The child stays suspended through eight further
// ticks with its parent at full volume and peak.
TEST_F(TieGate, MuteWithoutMinDbFiresAndNeverRearms) {
  Track child = add("child");
  Track p = add("p", -10.0f);
  TieValues v;
  v.stop_on_mute = true;
  v.retie_on_recover = true;
  v.recover = "resume";
  ASSERT_EQ(tie("child", "p", v), "OK: 'child' tied to 'p' (will stop when 'p' stops)");
  gate(child, t0);
  EXPECT_FALSE(child.tie->get()->suspended) << "loud and unmuted";
  p.volume->set(0.0f);
  gate(child, t0 + 16ms);
  EXPECT_TRUE(child.tie->get()->suspended);
  EXPECT_NE(log_text().find("tied parent 'p' muted (vol/bus gain near 0)"), std::string::npos);
  p.volume->set(1.0f);
  p.peak->store(1.0f);
  for (int i = 2; i < 10; ++i) gate(child, t0 + i * 16ms);
  EXPECT_TRUE(child.tie->get()->suspended);
  EXPECT_FALSE(child.tie->get()->armed);
}

TEST_F(TieGate, CascadeSuspendsAndRecoversDependentsButNeverTheTrackItself) {
  Track top = add("top", -40.0f);
  Track mid = add("mid");
  Track leaf = add("leaf");
  Track self = add("self", -40.0f);
  // The chain is top, mid, leaf, and only mid's gate is run. Whatever changes on leaf therefore
  // comes from the cascade and not from a tick of its own.
  ASSERT_EQ(tie("mid", "top", suspending(-30.0f)).substr(0, 3), "OK:");
  TieValues leaf_tie;
  leaf_tie.recover = "resume";
  ASSERT_EQ(tie("leaf", "mid", leaf_tie).substr(0, 3), "OK:");
  gate(mid, t0);
  EXPECT_TRUE(mid.sink->is_paused());
  EXPECT_TRUE(leaf.tie->get()->suspended);
  EXPECT_TRUE(leaf.sink->is_paused());
  top.peak->store(1.0f);
  gate(mid, t0 + 100ms);
  EXPECT_FALSE(mid.sink->is_paused());
  EXPECT_FALSE(leaf.tie->get()->suspended);
  EXPECT_FALSE(leaf.sink->is_paused());
  // A self-tie with cascade: the gate suspends it once and does not wait on itself.
  ASSERT_EQ(tie("self", "self", suspending(-30.0f)).substr(0, 3), "OK:");
  // The track is its own parent and its own dependent, and its peak of -40 dB is below the
  // threshold, so this one call both fires the tie and meets the same track in the cascade.
  gate(self, t0);
  EXPECT_TRUE(self.tie->get()->suspended);
  EXPECT_TRUE(self.sink->is_paused());
}

TEST_F(TieGate, ATieOrUntieWhileTheGateWorksWins) {
  // The gate writes back only over the tie it copied: a fresh tie replaces it.
  Track child = add("child");
  Track p = add("p", -40.0f);
  ASSERT_EQ(tie("child", "p", gated(-30.0f, 500.0f)).substr(0, 3), "OK:");
  gate(child, t0);
  const auto since = child.tie->get()->below_since;
  EXPECT_EQ(since, t0);
  ASSERT_EQ(tie("child", "p", gated(-30.0f, 500.0f)).substr(0, 3), "OK:");
  // The new tie has the same values but an empty below_since, so the hold starts over instead of
  // carrying on from t0.
  EXPECT_FALSE(child.tie->get()->below_since.has_value());
  ASSERT_EQ(cmd_untie("child", *env.engine), "OK: 'child' untied");
  // This is 600 ms after the first tick below, past the 500 ms hold. A tie state that survived the
  // untie would fire here and leave a deadline.
  gate(child, t0 + 600ms);
  EXPECT_FALSE(tied(child));
  EXPECT_FALSE(child.deadline->get().has_value());
  EXPECT_EQ(cmd_untie("child", *env.engine), "OK: 'child' was not tied");
}

// Self-ties and two tracks tied to each other with cascade, suspended and
// recovered over and over from two threads at once, then left by their
// parents: every gate returns and every child ends in time.
TEST_F(TieGate, SelfAndMutualCascadeTiesNeverWaitOnThemselves) {
  Track x = add("x", -40.0f);
  Track y = add("y", -40.0f);
  Track s = add("s", -40.0f);
  ASSERT_EQ(tie("x", "y", suspending(-30.0f)).substr(0, 3), "OK:");
  ASSERT_EQ(tie("y", "x", suspending(-30.0f)).substr(0, 3), "OK:");
  ASSERT_EQ(tie("s", "s", suspending(-30.0f)).substr(0, 3), "OK:");
  std::atomic<bool> stop{false};
  // Each thread advances its own instant by 2 ms a round, 8 s in all, whatever the real time. Even
  // rounds put the parent at -40 dB and odd rounds at full level, so suspending and re-arming
  // alternate. The tracks are passed by value, yet all threads work on the same slots.
  auto churn = [&](Track self, Track other) {
    Instant at = t0;
    for (int i = 0; !stop && i < 4000; ++i) {
      at += 2ms;
      other.peak->store(i % 2 ? 1.0f : level(-40.0f));
      run_tie_gate(self, *env.engine, at);
    }
  };
  auto fx = std::async(std::launch::async, churn, x, y);
  auto fy = std::async(std::launch::async, churn, y, x);
  auto fs = std::async(std::launch::async, churn, s, s);
  // One limit is shared by all three waits, so together they take at most 20 s.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  for (auto* f : {&fx, &fy, &fs}) {
    if (f->wait_until(limit) != std::future_status::ready) {
      // FAIL returns from the test, and the futures' destructors then wait for their threads.
      // Setting the flag first lets the ones still looping finish.
      stop = true;
      FAIL() << "a gate never returned";
    }
  }
  // Parents gone: each child soft-stops on its next tick.
  remove("y");
  // Later than any instant the threads used, which end at t0 + 8 s, so time does not run backwards
  // for the gates.
  const Instant later = t0 + 20s;
  run_tie_gate(x, *env.engine, later);
  EXPECT_FALSE(tied(x));
  EXPECT_TRUE(stopping(x, later));
  // The track is its own parent, so taking it out of the map leaves its tie with a missing parent.
  remove("s");
  run_tie_gate(s, *env.engine, later);
  EXPECT_FALSE(tied(s));
}

// Control tasks with their gates, and tie, untie and ties from two other
// threads at once (the thread sanitizer leg runs this with its checks).
TEST_F(TieGate, HandlersAndRunningGatesShareTheSlots) {
  Track p = add("p", -10.0f);
  // Repeating keeps the parent from counting as finished when its sink drains, which would end the
  // children in the middle of the run.
  p.auto_repeat->set(true);
  std::vector<Track> kids;
  for (int i = 0; i < 4; ++i) kids.push_back(add("k" + std::to_string(i)));
  std::atomic<bool> stop{false};
  auto gates = std::async(std::launch::async, [&] {
    Instant at = t0;
    while (!stop) {
      at += 2ms;
      // The peak starts at about 0.32, so the first round raises it to 1.0 and later rounds
      // alternate between -40 dB and full level. No other thread writes it.
      p.peak->store(p.peak->load() > 0.5f ? level(-40.0f) : 1.0f);
      for (const Track& k : kids) run_tie_gate(k, *env.engine, at);
    }
  });
  auto tier = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) {
      const std::string k = "k" + std::to_string(i % 4);
      EXPECT_EQ(cmd_tie(k, "p", suspending(-30.0f), *env.engine).substr(0, 3), "OK:");
      // Every third round unties. The check takes any reply that begins with "OK:", so it holds
      // whether or not the child was still tied.
      if (i % 3 == 0) {
        EXPECT_EQ(cmd_untie(k, *env.engine).substr(0, 3), "OK:");
      }
    }
  });
  auto lister = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) {
      const std::string listing = cmd_ties(*env.engine);
      // The listing can fall between a tie and an untie, so an empty one is valid too. Otherwise
      // it has to show a tie to p with its threshold.
      EXPECT_TRUE(listing == "No ties active" || listing.find(" -> p (min_db=-30.0") != std::string::npos) << listing;
    }
  });
  ASSERT_EQ(tier.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(lister.wait_for(30s), std::future_status::ready);
  // The gate loop ends only on this flag, and it is set after both other threads are done so that
  // the gates run alongside all of their calls.
  stop = true;
  ASSERT_EQ(gates.wait_for(30s), std::future_status::ready);
  // Every child still tied has a consistent record.
  for (const Track& k : kids)
    if (auto t = k.tie->get()) {
      // Rounds 296 to 299 touch each child once more, and of these only 297 is a multiple of 3, so
      // k1 ends untied while k0, k2 and k3 reach this check.
      EXPECT_EQ(t->parent, "p");
    }
}

}  // namespace
}  // namespace velmora

// Effects on tracks and on the master through the real dispatcher.
#include "engine/effects/track_effects.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "engine/effects/processors/lowpass.hpp"
#include "engine/effects/vst3_hrir_list.hpp"
#include "engine/track_commands/trackcmd_fixture.hpp"

namespace velmora {
namespace {

// Adds two counters to the command fixture, so that tests can compare the chains on the tracks
// with the master templates stored in the engine.
class TrackEffects : public testing::TrackCommandTest {
 protected:
  // A chain with nothing to read gives a guard that tests false and counts as 0, so an emptied
  // chain can be checked without dereferencing it.
  std::size_t size_of(const EffectChainCell& cell) {
    auto g = cell->read();
    return g ? g->size() : 0;
  }
  std::size_t masters() { return engine->dsp.master_effects.get().size(); }
};

TEST_F(TrackEffects, ReplyTexts) {
  add_track("pad1");
  add_track("pad2");
  add_track("pad3");
  add_track("solo");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The requests run in this order on one engine, so later rows see what earlier ones did. The
  // pattern 'pad*' matches three of the four tracks. A null reply marks the row whose text is put
  // together in the loop from kVst3DisabledText.
  const Case cases[] = {
      {R"({"action":"effect","name":"solo"})",
       "Error: effect type required (lowpass/delay/distortion/convolution/vocoder)"},
      {R"({"action":"effect","effect":"lowpass"})", "Error: '' not found"},
      {R"({"action":"effect","name":"nope","effect":"lowpass"})", "Error: 'nope' not found"},
      {R"({"action":"effect","name":"x*","effect":"lowpass"})", "Error: no tracks match 'x*'"},
      {R"({"action":"effect","name":"solo","effect":"LowPass"})", "OK: effect 'LowPass' attached to 'solo'"},
      {R"({"action":"effect","name":"solo","effect":"warp"})", "Error: unknown effect 'warp'"},
      {R"({"action":"effect","name":"pad*","effect":"delay","delay_ms":20})",
       "OK: effect 'delay' attached to 3 track(s)"},
      {R"({"action":"effect","name":"pad*","effect":"convolution"})", "Error: convolution requires 'impulse' path"},
      {R"({"action":"effect","name":"MASTER","effect":"limiter"})",
       "OK: master effect 'limiter' applied to all tracks"},
      {R"({"action":"effect","name":"master","effect":"Phaser"})",
       "Error applying master effect: Error: unknown effect 'Phaser'"},
      {R"({"action":"effect","name":"master","effect":"vst3"})", nullptr},
      {R"({"action":"effect","name":"Master","effect":"convolution"})",
       "Error applying master effect: Error: convolution requires 'impulse' path"},
      {R"({"action":"effect_off","name":"nope"})", "Error: 'nope' not found"},
      {R"({"action":"effect_off","name":"zz*"})", "Error: no tracks match 'zz*'"},
      {R"({"action":"effect_remove","name":"solo"})", "OK: effects removed from 'solo'"},
      {R"({"action":"effect_off","name":"pad*"})", "OK: effects removed from 3 track(s)"},
      {R"({"action":"effect_remove","name":"mAsTeR"})", "OK: master effects cleared"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.reply ? c.reply : std::string("Error applying master effect: ") + kVst3DisabledText;
    // The request is streamed into the failure message because every row fails at this same line.
    EXPECT_EQ(request(c.request), expected) << c.request;
  }
}

TEST_F(TrackEffects, AttachedEffectsAppendAndTheRunningOnesKeepTheirState) {
  Track& t = add_track("t");
  ASSERT_EQ(request(R"({"action":"effect","name":"t","effect":"delay","delay_ms":10})"),
            "OK: effect 'delay' attached to 't'");
  BusEffect* first = nullptr;
  {
    // The guard lives only in this block, so it is gone before the next request changes the chain.
    // The raw pointer stays usable because the track's chain still holds the effect.
    auto g = t.track_effects->read();
    ASSERT_TRUE(g);
    first = (*g)[0].get();
  }
  // Feed the delay a value, as the audio thread would.
  float l = 1.0f, r = 1.0f;
  first->process(l, r);
  ASSERT_EQ(request(R"({"action":"effect","name":"t","effect":"lowpass"})"), "OK: effect 'lowpass' attached to 't'");
  auto g = t.track_effects->read();
  ASSERT_EQ(g->size(), 2u);
  // Rebuilding the chain would create a new delay and lose the samples in its line, which would be
  // heard as a cut echo.
  EXPECT_EQ((*g)[0].get(), first);  // the same instance, not a rebuilt one
  EXPECT_NE((*g)[1]->as<fx::LowpassEffect>(), nullptr);
}

// An append has to read the current chain and publish a longer one. If two threads started from
// the same chain, one of the additions would be lost and the final count would fall below 4 x 25 =
// 100.
TEST_F(TrackEffects, ConcurrentAppendsToOneTrackAllLand) {
  Track& t = add_track("t");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k)
        append_to_chain(*t.track_effects, std::make_shared<fx::LowpassEffect>(1000.0f, 48000.0f, 1.0f));
    });
  // Joining before the count makes all appends visible here and keeps the captured references
  // valid while the threads run.
  for (auto& th : threads) th.join();
  EXPECT_EQ(size_of(t.track_effects), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(TrackEffects, MasterEffectsReachEveryTrackAndRefusalsStoreNothing) {
  // No track: OK all the same.
  ASSERT_EQ(request(R"({"action":"effect","name":"master","effect":"compressor"})"),
            "OK: master effect 'compressor' applied to all tracks");
  // The template is stored even with no track to apply it to.
  EXPECT_EQ(masters(), 1u);
  Track& a = add_track("a");
  Track& b = add_track("b");
  ASSERT_EQ(request(R"({"action":"effect","name":"master","effect":"lowpass"})"),
            "OK: master effect 'lowpass' applied to all tracks");
  EXPECT_EQ(masters(), 2u);
  // Both tracks were added after the compressor was set, yet they hold it as well as the low-pass,
  // since the chain comes from the full list of templates.
  EXPECT_EQ(size_of(a.master_effects), 2u);
  EXPECT_EQ(size_of(b.master_effects), 2u);
  // A refused kind is not stored and leaves the chains as they are.
  ASSERT_EQ(request(R"({"action":"effect","name":"master","effect":"Phaser"})"),
            "Error applying master effect: Error: unknown effect 'Phaser'");
  EXPECT_EQ(masters(), 2u);
  // The refused request must change neither the stored list nor the running chains, so both still
  // count 2.
  EXPECT_EQ(size_of(a.master_effects), 2u);
  // effect_off on tracks leaves bus and master chains alone.
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"fx","effect":"delay"})"),
            "OK: bus 'fx' effect 'delay' added");
  ASSERT_EQ(request(R"({"action":"bus_route","name":"a","sidechain_bus":"fx"})"), "OK: 'a' routed to bus 'fx'");
  ASSERT_EQ(request(R"({"action":"effect","name":"a","effect":"distortion"})"),
            "OK: effect 'distortion' attached to 'a'");
  ASSERT_EQ(request(R"({"action":"effect_off","name":"a"})"), "OK: effects removed from 'a'");
  // A track has three separate chains: effect_off by name empties only its own, while the bus
  // delay and the two master effects stay.
  EXPECT_EQ(size_of(a.track_effects), 0u);
  EXPECT_EQ(size_of(a.bus_effects), 1u);
  EXPECT_EQ(size_of(a.master_effects), 2u);
  ASSERT_EQ(request(R"({"action":"effect_off","name":"master"})"), "OK: master effects cleared");
  EXPECT_EQ(masters(), 0u);
  // Clearing the master empties the stored templates and the chain on each track, and the bus
  // chain is again untouched.
  EXPECT_EQ(size_of(a.master_effects), 0u);
  EXPECT_EQ(size_of(b.master_effects), 0u);
  EXPECT_EQ(size_of(a.bus_effects), 1u);
}

}  // namespace
}  // namespace velmora

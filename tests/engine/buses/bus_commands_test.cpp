// Bus gain, routing, bus effect templates and parent links through the real
// dispatcher.
#include "engine/buses/bus_commands.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "engine/effects/processors/compressor.hpp"
#include "engine/effects/processors/delay.hpp"
#include "engine/effects/vst3_hrir_list.hpp"
#include "engine/track_commands/trackcmd_fixture.hpp"

namespace velmora {
namespace {

// Drives bus commands as JSON requests and compares the exact reply text, then looks at the engine
// state behind it: the bus map, the effect templates held by a bus, the parent link, and the
// effect chains of the routed tracks. The two helpers are the read side of this. State builds up
// within a test, so later requests rely on buses and links left by earlier ones. The last test
// calls the parent command directly from two threads to race it against itself.
class Buses : public testing::TrackCommandTest {
 protected:
  std::shared_ptr<Bus> find_bus(const std::string& name) {
    // The shared_ptr is copied out inside the read callback, so the bus stays alive for the caller
    // after the map access ends. An unknown name gives null, which the tests use to prove that a
    // bus was not created.
    return engine->dsp.bus_map.read([&](const BusMap& m) -> std::shared_ptr<Bus> {
      auto it = m.find(name);
      return it == m.end() ? nullptr : it->second;
    });
  }
  std::size_t chain_size(const EffectChainCell& cell) {
    auto g = cell->read();
    // A cell with no chain counts as 0, the same as an empty chain. Tests that need to tell the
    // two apart read the cell themselves.
    return g ? g->size() : 0;
  }
};

TEST_F(Buses, ReplyTexts) {
  add_track("t1");
  add_track("t2");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The order matters, as the cases share one engine. Without a volume the gain is 1.00, -2 is
  // clamped to 0.00, and 0.126 is printed rounded as 0.13. The b->a request must come while a->b
  // is still set, since that link is what makes it a cycle; only then is a's parent cleared by
  // leaving out "parent".
  const Case cases[] = {
      {R"({"action":"bus_gain","volume":0.5})", "Error: bus name is required"},
      {R"({"action":"bus_gain","sidechain_bus":"g"})", "OK: bus 'g' gain set to 1.00"},
      {R"({"action":"bus_gain","sidechain_bus":"g","volume":-2})", "OK: bus 'g' gain set to 0.00"},
      {R"({"action":"bus_gain","sidechain_bus":"g","volume":0.126})", "OK: bus 'g' gain set to 0.13"},
      {R"({"action":"bus_route","name":"t1"})", "Error: bus name is required"},
      {R"({"action":"bus_route","name":"t1","sidechain_bus":"fx"})", "OK: 't1' routed to bus 'fx'"},
      {R"({"action":"bus_route","name":"*","sidechain_bus":"fx"})", "OK: routed 2 track(s) to bus 'fx'"},
      {R"({"action":"bus_route","name":"zz*","sidechain_bus":"fx"})", "Error: no tracks match 'zz*'"},
      {R"({"action":"bus_effect","effect":"lowpass"})", "Error: bus name is required"},
      {R"({"action":"bus_effect","sidechain_bus":"fx"})", "Error: effect type required"},
      {R"({"action":"bus_effect","sidechain_bus":"fx","effect":"LowPass"})", "OK: bus 'fx' effect 'LowPass' added"},
      {R"({"action":"bus_effect_clear"})", "Error: bus name is required"},
      {R"({"action":"bus_effect_clear","sidechain_bus":"nobus"})", "Error: bus not found"},
      {R"({"action":"bus_effect_clear","sidechain_bus":"fx"})", "OK: bus effects cleared"},
      {R"({"action":"bus_parent","parent":"a"})", "Error: bus name is required"},
      {R"({"action":"bus_parent","sidechain_bus":"self","parent":"self"})", "Error: bus cannot parent itself"},
      {R"({"action":"bus_parent","sidechain_bus":"a","parent":"b"})", "OK: bus 'a' parent set to b"},
      {R"({"action":"bus_parent","sidechain_bus":"b","parent":"a"})", "Error: bus graph would create a cycle"},
      {R"({"action":"bus_parent","sidechain_bus":"a"})", "OK: bus 'a' parent set to none"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // Refusals created nothing: no bus of an empty name, no "self", no "nobus".
  EXPECT_EQ(find_bus(""), nullptr);
  // Self-parenting is refused before a bus is made, unlike a cycle refusal, which leaves the bus
  // behind.
  EXPECT_EQ(find_bus("self"), nullptr);
  EXPECT_EQ(find_bus("nobus"), nullptr);
  // The refused b->a left b without a parent; clearing a's parent took.
  EXPECT_FALSE(find_bus("b")->parent.get());
  EXPECT_FALSE(find_bus("a")->parent.get());
}

TEST_F(Buses, GainOnANewNameCreatesAPlainBus) {
  EXPECT_EQ(request(R"({"action":"bus_gain","sidechain_bus":"new","volume":0.25})"), "OK: bus 'new' gain set to 0.25");
  auto b = find_bus("new");
  ASSERT_NE(b, nullptr);
  EXPECT_FLOAT_EQ(b->gain(), 0.25f);
  EXPECT_TRUE(b->effects.get().empty());
  EXPECT_FALSE(b->parent.get());
}

// Covers both lookups, an exact name and a pattern: the bus is created even though no track ends
// up routed to it.
TEST_F(Buses, RoutingAnUnknownTrackStillCreatesTheBus) {
  EXPECT_EQ(request(R"({"action":"bus_route","name":"ghost","sidechain_bus":"made"})"), "Error: 'ghost' not found");
  EXPECT_NE(find_bus("made"), nullptr);
  EXPECT_EQ(request(R"({"action":"bus_route","name":"gh*","sidechain_bus":"made2"})"), "Error: no tracks match 'gh*'");
  EXPECT_NE(find_bus("made2"), nullptr);
}

TEST_F(Buses, MovingBetweenBusesRebuildsTheChainFromTheNewBus) {
  Track& t = add_track("t");
  // The effects are put on the buses while no track is routed to them, so the chain read after
  // routing can only come from the stored templates.
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"one","effect":"delay","delay_ms":10})"),
            "OK: bus 'one' effect 'delay' added");
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"two","effect":"lowpass"})"),
            "OK: bus 'two' effect 'lowpass' added");
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"two","effect":"compressor"})"),
            "OK: bus 'two' effect 'compressor' added");
  ASSERT_EQ(request(R"({"action":"bus_route","name":"t","sidechain_bus":"one"})"), "OK: 't' routed to bus 'one'");
  {
    // The handle ends with this block, so the check after the next route reads the cell afresh
    // instead of holding on to the old chain.
    auto c = t.bus_effects->read();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 1u);
    EXPECT_NE((*c)[0]->as<fx::DelayEffect>(), nullptr);
  }
  ASSERT_EQ(request(R"({"action":"bus_route","name":"t","sidechain_bus":"two"})"), "OK: 't' routed to bus 'two'");
  EXPECT_EQ(t.routed_bus()->name, "two");
  {
    auto c = t.bus_effects->read();
    ASSERT_TRUE(c);
    // Two and not three: the delay from bus 'one' is gone, and the new effects keep the order in
    // which they were added, with the compressor at index 1.
    ASSERT_EQ(c->size(), 2u);
    EXPECT_EQ((*c)[0]->as<fx::DelayEffect>(), nullptr);
    EXPECT_NE((*c)[1]->as<fx::CompressorEffect>(), nullptr);
  }
  // Clearing the bus empties the chain of its tracks.
  ASSERT_EQ(request(R"({"action":"bus_effect_clear","sidechain_bus":"two"})"), "OK: bus effects cleared");
  EXPECT_EQ(chain_size(t.bus_effects), 0u);
}

TEST_F(Buses, EachRoutedTrackGetsItsOwnProcessor) {
  Track& a = add_track("a");
  Track& b = add_track("b");
  ASSERT_EQ(request(R"({"action":"bus_route","name":"*","sidechain_bus":"fx"})"), "OK: routed 2 track(s) to bus 'fx'");
  // Here the tracks are routed first, so adding the effect has to update the chains of tracks
  // already on the bus.
  ASSERT_EQ(request(R"({"action":"bus_effect","sidechain_bus":"fx","effect":"delay","delay_ms":5})"),
            "OK: bus 'fx' effect 'delay' added");
  auto ca = a.bus_effects->read();
  auto cb = b.bus_effects->read();
  ASSERT_TRUE(ca && cb);
  ASSERT_EQ(ca->size(), 1u);
  ASSERT_EQ(cb->size(), 1u);
  // Both handles are still held, so differing addresses mean two live processors. A delay
  // remembers past samples; a shared one would mix the two tracks.
  EXPECT_NE((*ca)[0].get(), (*cb)[0].get());
}

TEST_F(Buses, BusEffectThatCannotBeBuiltIsRefusedAndNotStored) {
  Track& t = add_track("t");
  ASSERT_EQ(request(R"({"action":"bus_route","name":"t","sidechain_bus":"fx"})"), "OK: 't' routed to bus 'fx'");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The first three aim at an existing bus with a track on it, the last at a name not yet in the
  // map, to show that a failed build creates no bus either.
  const Case cases[] = {
      {R"({"action":"bus_effect","sidechain_bus":"fx","effect":"Phaser"})", "Error: unknown effect 'Phaser'"},
      {R"({"action":"bus_effect","sidechain_bus":"fx","effect":"vst3"})", kVst3DisabledText},
      {R"({"action":"bus_effect","sidechain_bus":"fx","effect":"convolution"})",
       "Error: convolution requires 'impulse' path"},
      {R"({"action":"bus_effect","sidechain_bus":"fresh","effect":"Phaser"})", "Error: unknown effect 'Phaser'"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  EXPECT_TRUE(find_bus("fx")->effects.get().empty());
  EXPECT_EQ(find_bus("fresh"), nullptr);
  EXPECT_EQ(chain_size(t.bus_effects), 0u);
}

TEST_F(Buses, ParentWalkEndsOnMissingBusesAndOnLoopsAPresetMade) {
  EXPECT_EQ(request(R"({"action":"bus_parent","sidechain_bus":"x","parent":"y"})"), "OK: bus 'x' parent set to y");
  // y exists now, without a parent: the walk from y ends there.
  ASSERT_NE(find_bus("y"), nullptr);
  // The walk goes x -> y and stops without meeting w, so the link is accepted.
  EXPECT_EQ(request(R"({"action":"bus_parent","sidechain_bus":"w","parent":"x"})"), "OK: bus 'w' parent set to x");
  // Links set unchecked (as a preset sets them) loop p -> q -> p; a walk
  // that runs into them ends with the cycle reply instead of spinning.
  auto p = get_or_create_bus(engine->dsp.bus_map, "p");
  auto q = get_or_create_bus(engine->dsp.bus_map, "q");
  p->parent.set("q");
  q->parent.set("p");
  EXPECT_EQ(request(R"({"action":"bus_parent","sidechain_bus":"child","parent":"p"})"),
            "Error: bus graph would create a cycle");
  EXPECT_NE(find_bus("child"), nullptr);  // the bus exists even when refused
  // The refused link itself is not stored.
  EXPECT_FALSE(find_bus("child")->parent.get());
}

TEST_F(Buses, OppositeParentRequestsFromTwoThreadsNeverBothPass) {
  for (int round = 0; round < 200; ++round) {
    // Links from earlier rounds stay in the engine, so each round needs its own pair of names,
    // such as a7 and b7.
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    std::string r1, r2;
    // Each thread writes only its own reply string, and both are read after the joins.
    std::thread t1([&] { r1 = cmd_bus_parent(a, b, *engine); });
    std::thread t2([&] { r2 = cmd_bus_parent(b, a, *engine); });
    t1.join();
    t2.join();
    const int ok = (r1.rfind("OK", 0) == 0) + (r2.rfind("OK", 0) == 0);
    // A sum of 2 would mean both walks ran before either link was stored, leaving a loop; 0 would
    // mean both were refused. The check and the store must act as one step.
    ASSERT_EQ(ok, 1) << r1 << " / " << r2;
    EXPECT_TRUE(r1 == "Error: bus graph would create a cycle" || r2 == "Error: bus graph would create a cycle");
    const bool a_has = find_bus(a)->parent.get().has_value();
    const bool b_has = find_bus(b)->parent.get().has_value();
    // Exactly one side holds a parent, so the stored links agree with the replies.
    EXPECT_NE(a_has, b_has);
  }
}

}  // namespace
}  // namespace velmora

// Presets: applying buses and routes, saving, cycle-skipping and morphing.
#include "engine/scenes/presets.hpp"

#include <cmath>

#include "engine/protocol/preset.hpp"
#include "scenes_fixture.hpp"

namespace velmora::testing {
namespace {

using Presets = ScenesTest;
using namespace std::chrono_literals;

// Looks a bus up without creating it, unlike get_or_create_bus, so tests can check that a bus is
// absent. The returned shared pointer keeps the bus alive after the map's read access ends.
std::shared_ptr<Bus> bus_named(Engine& e, const std::string& name) {
  return e.dsp.bus_map.read([&](const BusMap& m) -> std::shared_ptr<Bus> {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
  });
}
// Gives "-" for a track with no bus, so routes can be compared as plain strings.
std::string bus_of(const Track& t) {
  auto b = t.routed_bus();
  return b ? b->name : std::string("-");
}

// Values are taken over as written: a negative gain is not clamped, a null parent clears the old
// one, and a parent need not name an existing bus.
TEST_F(Presets, LoadSetsBusesExactlyAsRead) {
  get_or_create_bus(engine->dsp.bus_map, "keep")->parent.set(std::string("x"));
  get_or_create_bus(engine->dsp.bus_map, "music")->parent.set(std::string("old"));
  // "fx" is listed twice with different gains and parents to show that entries are applied in file
  // order.
  write("p.json", R"({"buses":[
      {"name":"music","gain":-0.5,"effects":[{"kind":"reverb","params":{"action":"reverb","reverb_room":0.3}}],"parent":null},
      {"name":"fx","gain":0.25,"effects":[],"parent":"music"},
      {"name":"fx","gain":0.75,"effects":[],"parent":"keep"}],"routes":[]})");
  EXPECT_EQ(request(R"({"action":"load_preset"})"), "Error: file path required");
  EXPECT_EQ(request(R"({"action":"load_preset","file":"none.json"})"),
            "Error reading preset: NotFound: No such file or directory (os error 2)");
  write("empty.json", "{}");
  // "buses" is a required field, so an empty object is a parse error and not an empty preset.
  EXPECT_EQ(request(R"({"action":"load_preset","file":"empty.json"})"),
            "Error parsing preset: missing field `buses` at line 1 column 1");
  EXPECT_EQ(request(R"({"action":"load_preset","file":"p.json"})"), "OK: preset applied");
  auto music = bus_named(*engine, "music");
  ASSERT_TRUE(music);
  EXPECT_EQ(music->gain(), -0.5f);
  EXPECT_FALSE(music->parent.get().has_value());
  ASSERT_EQ(music->effects.get().size(), 1u);
  EXPECT_EQ(music->effects.get()[0].kind, "reverb");
  auto fx = bus_named(*engine, "fx");
  ASSERT_TRUE(fx);
  EXPECT_EQ(fx->gain(), 0.75f);  // the later entry stays
  EXPECT_EQ(fx->parent.get(), std::optional<std::string>("keep"));
  // "keep" appears in the preset only as a parent. Buses without an entry of their own are left as
  // they were.
  EXPECT_EQ(bus_named(*engine, "keep")->parent.get(), std::optional<std::string>("x"));
}

// The morph has to come first: the load creates "newbus", after which a morph would find it and
// the difference would no longer show. A route for an unknown track creates no bus in either case.
TEST_F(Presets, RoutesCreateTheirBusOnLoadButNotOnMorph) {
  add_track("t1");
  write("r.json", R"({"buses":[],"routes":[{"track":"t1","bus":"newbus"},{"track":"ghost","bus":"ghostbus"}]})");
  EXPECT_EQ(request(R"({"action":"preset_morph","file":"r.json","duration":0.5})"),
            "OK: preset_morph started from current state -> 'r.json' over 0.50s");
  EXPECT_EQ(bus_named(*engine, "newbus"), nullptr);
  EXPECT_EQ(bus_of(track("t1")), "-");
  EXPECT_EQ(request(R"({"action":"load_preset","file":"r.json"})"), "OK: preset applied");
  ASSERT_NE(bus_named(*engine, "newbus"), nullptr);
  EXPECT_EQ(bus_of(track("t1")), "newbus");
  EXPECT_EQ(bus_named(*engine, "ghostbus"), nullptr);
}

// A star matches any run of characters, also in the middle, and the pattern must fit the whole
// name: "a*b*" takes "ab1" but not "xab", which starts with another letter. Without a star only
// the exact name fits, and an empty pattern selects every route. The track literally called
// "drum*" is matched like any other.
TEST_F(Presets, TrackPatternsSelectRoutes) {
  struct Case {
    const char* pattern;
    std::vector<std::string> routed;
  } cases[] = {
      {"drum*", {"drum1", "drum*"}},
      {"*", {"drum1", "drum*", "kick", "ab1", "xab"}},
      {"a*b*", {"ab1"}},
      {"kick", {"kick"}},
      {"", {"drum1", "drum*", "kick", "ab1", "xab"}},
  };
  const std::vector<std::string> names{"drum1", "drum*", "kick", "ab1", "xab"};
  std::string routes;
  for (const auto& n : names)
    routes += std::string(routes.empty() ? "" : ",") + R"({"track":")" + n + R"(","bus":"b"})";
  write("p.json", R"({"buses":[],"routes":[)" + routes + "]}");
  for (const auto& c : cases) {
    // Tracks are made anew for each pattern, otherwise routes set by the previous case would still
    // be counted.
    engine->tracks.track_map.write([](TrackMap& m) { m.clear(); });
    for (const auto& n : names) add_track(n);
    EXPECT_EQ(request(std::string(R"({"action":"load_preset_tracks","file":"p.json","name":")") + c.pattern + "\"}"),
              "OK: preset applied");
    std::vector<std::string> routed;
    for (const auto& n : names)
      if (bus_of(track(n)) == "b") routed.push_back(n);
    EXPECT_EQ(routed, c.routed) << c.pattern;
  }
}

// "a" already has parent "b", so giving "b" the parent "a" would make the loop b, a, b. "c" under
// "a" only lengthens the chain and is allowed, while "d" under itself is the shortest loop.
TEST_F(Presets, ParentsThatWouldCloseACycleAreSkipped) {
  get_or_create_bus(engine->dsp.bus_map, "a")->parent.set(std::string("b"));
  get_or_create_bus(engine->dsp.bus_map, "b");
  write("c.json", R"({"buses":[
      {"name":"b","gain":1.0,"effects":[],"parent":"a"},
      {"name":"c","gain":1.0,"effects":[],"parent":"a"},
      {"name":"d","gain":1.0,"effects":[],"parent":"d"}],"routes":[]})");
  // Skipped parents do not fail the load. Each adds a warning line after the OK, in the order of
  // the file's entries.
  const std::string cycle_lines =
      "\nWarning: parent 'a' of bus 'b' skipped: it would close a cycle"
      "\nWarning: parent 'd' of bus 'd' skipped: it would close a cycle";
  EXPECT_EQ(request(R"({"action":"load_preset","file":"c.json"})"), "OK: preset applied" + cycle_lines);
  EXPECT_FALSE(bus_named(*engine, "b")->parent.get().has_value());
  EXPECT_EQ(bus_named(*engine, "c")->parent.get(), std::optional<std::string>("a"));
  EXPECT_FALSE(bus_named(*engine, "d")->parent.get().has_value());
  // A morph makes the same check. The load above left "b" without a parent and "a" still under
  // "b", so the same two entries are skipped again.
  EXPECT_EQ(request(R"({"action":"preset_morph","file":"c.json","duration":0.1})"),
            "OK: preset_morph started from current state -> 'c.json' over 0.10s" + cycle_lines);
}

// The text is compared byte for byte: two-space indent, empty lists on one line, an explicit null
// for a missing parent and no newline at the end.
TEST_F(Presets, SavedTextIsExact) {
  EXPECT_EQ(request(R"({"action":"save_preset","file":"empty.json"})"), "OK: preset saved to 'empty.json'");
  EXPECT_EQ(read("empty.json"), "{\n  \"buses\": [],\n  \"routes\": []\n}");
  auto music = get_or_create_bus(engine->dsp.bus_map, "music");
  // The gain is a float and must be written as 0.8, not with the extra digits that widening it to
  // double would bring (0.800000011920929).
  music->set_gain(0.8f);
  add_track("t1").route_to(music);
  // A track without a bus gets no entry under "routes".
  add_track("free");
  EXPECT_EQ(request(R"({"action":"save_preset","file":"one.json"})"), "OK: preset saved to 'one.json'");
  EXPECT_EQ(read("one.json"),
            "{\n"
            "  \"buses\": [\n"
            "    {\n"
            "      \"name\": \"music\",\n"
            "      \"gain\": 0.8,\n"
            "      \"effects\": [],\n"
            "      \"parent\": null\n"
            "    }\n"
            "  ],\n"
            "  \"routes\": [\n"
            "    {\n"
            "      \"track\": \"t1\",\n"
            "      \"bus\": \"music\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(request(R"({"action":"save_preset"})"), "Error: file path required");
  // Saving does not create missing directories.
  EXPECT_EQ(request(R"({"action":"save_preset","file":"no/such/dir/p.json"})"),
            "Error writing preset: NotFound: No such file or directory (os error 2)");
}

TEST_F(Presets, SavedPresetLoadsBack) {
  // The quote in the name must be escaped on saving and restored on parsing, both in the bus entry
  // and in the route that refers to it.
  auto a = get_or_create_bus(engine->dsp.bus_map, "a\"quoted");
  a->set_gain(0.3f);
  a->parent.set(std::string("root"));
  Command params;
  params.action = "reverb";
  params.reverb_room = 0.7f;
  params.name = std::string("verb");
  a->effects.set({BusEffectTemplate{"reverb", params}});
  get_or_create_bus(engine->dsp.bus_map, "root");
  add_track("t").route_to(a);
  EXPECT_EQ(request(R"({"action":"save_preset","file":"rt.json"})"), "OK: preset saved to 'rt.json'");
  auto back = parse_preset(read("rt.json"));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->buses.size(), 2u);
  // The order of saved buses is not relied on, so the entry is picked by name.
  const PresetBus& pb = back->buses[0].name == "root" ? back->buses[1] : back->buses[0];
  EXPECT_EQ(pb.name, "a\"quoted");
  // Exact comparison is intended: the written digits must read back as the same float.
  EXPECT_EQ(pb.gain, 0.3f);
  EXPECT_EQ(pb.parent, std::optional<std::string>("root"));
  ASSERT_EQ(pb.effects.size(), 1u);
  EXPECT_EQ(pb.effects[0].kind, "reverb");
  EXPECT_EQ(pb.effects[0].params.reverb_room, std::optional<float>(0.7f));
  EXPECT_EQ(pb.effects[0].params.name, std::optional<std::string>("verb"));
  // A parameter that was never set must stay unset after the round trip, not come back as a value.
  EXPECT_FALSE(pb.effects[0].params.volume.has_value());
  ASSERT_EQ(back->routes.size(), 1u);
  EXPECT_EQ(back->routes[0], (PresetRoute{"t", "a\"quoted"}));

  // Loading it into a fresh layout restores it.
  a->set_gain(1.0f);
  a->parent.set(std::nullopt);
  // Gain, parent and route now all differ from the saved file, so the checks below pass only if
  // the load sets each of them. They read through the old pointer, which shows that the existing
  // bus is updated in place and not replaced.
  track("t").route_to(nullptr);
  EXPECT_EQ(request(R"({"action":"load_preset","file":"rt.json"})"), "OK: preset applied");
  EXPECT_EQ(a->gain(), 0.3f);
  EXPECT_EQ(a->parent.get(), std::optional<std::string>("root"));
  EXPECT_EQ(bus_of(track("t")), "a\"quoted");
}

TEST_F(Presets, MorphRampsTheGainAndRefusesAnEndlessDuration) {
  auto bus = get_or_create_bus(engine->dsp.bus_map, "m");
  write("zero.json", R"({"buses":[{"name":"m","gain":0.0,"effects":[],"parent":"p"}],"routes":[]})");
  // JSON has no literal for infinity or NaN, so these durations are passed straight to the command
  // function.
  EXPECT_EQ(run_sync(cmd_preset_morph("zero.json", INFINITY, engine)), "Error: invalid morph duration: inf");
  EXPECT_EQ(run_sync(cmd_preset_morph("zero.json", NAN, engine)), "Error: invalid morph duration: NaN");
  // A refused morph changes nothing: the gain is still that of a new bus, and the parent from the
  // file has not been set.
  EXPECT_EQ(bus->gain(), 1.0f);
  EXPECT_FALSE(bus->parent.get().has_value());
  // The file is read before the duration is judged, so a missing file is reported even when the
  // duration is invalid too.
  EXPECT_EQ(run_sync(cmd_preset_morph("missing.json", INFINITY, engine)).rfind("Error reading preset: ", 0), 0u);
  EXPECT_EQ(run_sync(cmd_preset_morph("", 0.0f, engine)), "Error: file path required");

  // Without a duration the morph takes one second.
  EXPECT_EQ(request(R"({"action":"preset_morph","file":"zero.json"})"),
            "OK: preset_morph started from current state -> 'zero.json' over 1.00s");
  EXPECT_EQ(bus->parent.get(), std::optional<std::string>("p"));  // at once
  EXPECT_EQ(bus->gain(), 1.0f);                                   // the ramp has not run yet
  // Halfway from 1.0 to 0.0 the gain should be near 0.5. The tolerance allows for a ramp that
  // moves in steps.
  background.run_for(500ms);
  EXPECT_NEAR(bus->gain(), 0.5f, 0.1f);
  // At 1.2 s in total the ramp is over, and it must end exactly on the target, not merely close to
  // it.
  background.run_for(700ms);
  EXPECT_EQ(bus->gain(), 0.0f);
  EXPECT_TRUE(background.stopped());  // the ramp has ended

  // No duration to speak of: a plain load, gains at once.
  bus->set_gain(1.0f);
  // A negative duration gives the reply of a plain load, and the gain is checked without running
  // any background time.
  EXPECT_EQ(request(R"({"action":"preset_morph","file":"zero.json","duration":-1})"), "OK: preset applied");
  EXPECT_EQ(bus->gain(), 0.0f);
}

}  // namespace
}  // namespace velmora::testing

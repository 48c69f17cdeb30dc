// Scene files found and loaded into definitions with their defaults.
#include "engine/scenes/scene_loading.hpp"

#include "base/text.hpp"
#include "scenes_fixture.hpp"

namespace velmora::testing {
namespace {

using SceneLoading = ScenesTest;

// Writes small scene files into a temporary working directory, turns them into definitions with
// load_scene, and compares the resulting fields or the error text. Path lookup through
// find_scene_file is checked separately, by adding files one after another. The later tests send
// JSON requests instead, so they cover lookup, loading and the list of running scenes together.
// Those request tables depend on their order, since one request changes what the next one sees.
// Runners started that way live on the fixture's background loop, which the last test runs to show
// that they end.
TEST_F(SceneLoading, StateTimesTakeTheirDefaultsAndClamps) {
  // Each row gives the body of one state and the stay range it must load to. "dwell" sets both
  // ends and the separate keys then override it, so dwell 10 with min_time 2 gives 2 to 10.
  // Negatives become 0, and a maximum below the minimum is raised to it: min_time 4 against the
  // default maximum of 2 gives 4 to 4.
  struct Case {
    const char* keys;
    float min_time, max_time;
  } cases[] = {
      {"", 2, 2},
      {R"("dwell":5)", 5, 5},
      {R"("dwell":-3)", 0, 0},
      {R"("dwell":10,"min_time":2)", 2, 10},
      {R"("min_time":4)", 4, 4},
      {R"("min_time":3,"max_time":1)", 3, 3},
      {R"("min_time":-1,"max_time":-5)", 0, 0},
  };
  for (const auto& c : cases) {
    // An empty keys string still leaves a valid empty object for the state, which is how the
    // defaults row works.
    write("s.json", std::string(R"({"states":{"calm":{)") + c.keys + "}}}");
    auto def = load_scene("forest", "s.json");
    ASSERT_TRUE(def) << c.keys << ": " << def.error();
    const SceneState& s = def->states.at("calm");
    EXPECT_EQ(s.min_time, c.min_time) << c.keys;
    EXPECT_EQ(s.max_time, c.max_time) << c.keys;
    // The name comes from the first argument, not from the file's name or contents.
    EXPECT_EQ(def->name, "forest");
    EXPECT_EQ(def->start, "calm");  // the only state
  }
}

TEST_F(SceneLoading, TransitionsTakeTheirDefaultsAndFirstCondition) {
  // State "b" is not defined in this file, yet the load succeeds: transition targets are not
  // checked either. Each of the five entries tests a different mix of keys.
  write("s.json", R"({"start":"nowhere","states":{"a":{"enter":"cmd/a.json","next":[
      {"to":"b"},
      {"to":"b","weight":-2,"min_time":5,"max_time":3},
      {"to":"b","if_track_active":"amb","if_meter_below":{"track":"x","threshold":0.1}},
      {"to":"b","if_meter_above":{"track":"x","threshold":0.5},"if_meter_below":{"track":"y","threshold":0.1}},
      {"to":"b","if_meter_below":{"track":"y","threshold":0.25}}]}}})");
  auto def = load_scene("f", "s.json");
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(def->start, "nowhere");  // not checked against the states
  // This reference points into def, so def has to stay alive for the rest of the test.
  const auto& t = def->states.at("a").transitions;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(*def->states.at("a").enter, "cmd/a.json");
  // With no condition key the transition is unconditional.
  EXPECT_TRUE(std::holds_alternative<Always>(t[0].condition));
  EXPECT_EQ(t[0].weight, 1.0f);
  EXPECT_EQ(t[0].min_time, 0.0f);
  EXPECT_EQ(t[0].max_time, 0.0f);
  // The negative weight -2 is clamped to 0, so it cannot upset a weighted draw.
  EXPECT_EQ(t[1].weight, 0.0f);
  EXPECT_EQ(t[1].min_time, 5.0f);
  EXPECT_EQ(t[1].max_time, 3.0f);  // not raised to min_time
  // Two condition keys do not combine: if_track_active wins here and if_meter_below is dropped.
  ASSERT_TRUE(std::holds_alternative<TrackActive>(t[2].condition));
  EXPECT_EQ(std::get<TrackActive>(t[2].condition).prefix, "amb");
  // Between the two meter keys, if_meter_above wins over if_meter_below.
  ASSERT_TRUE(std::holds_alternative<MeterAbove>(t[3].condition));
  EXPECT_EQ(std::get<MeterAbove>(t[3].condition).threshold, 0.5f);
  // The below condition is used once no other condition key stands beside it.
  ASSERT_TRUE(std::holds_alternative<MeterBelow>(t[4].condition));
  EXPECT_EQ(std::get<MeterBelow>(t[4].condition).track, "y");
}

TEST_F(SceneLoading, FailuresNameThePath) {
  // A missing "states" key and an empty "states" object give the same error, with or without a
  // start state.
  for (const char* text : {"{}", R"({"states":{}})", R"({"start":"a"})"}) {
    write("e.json", text);
    auto def = load_scene("x", "e.json");
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error(), "Error: scene 'e.json' has no states defined") << text;
  }
  // The JSON breaks off after the key, so parsing fails. The check covers just the start of the
  // message, as rfind with position 0 can match nowhere else.
  write("bad.json", "{\"states\":");
  auto bad = load_scene("x", "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Error parsing scene 'bad.json': ", 0), 0u) << bad.error();
  auto missing = load_scene("x", "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error reading scene 'missing.json': NotFound: No such file or directory (os error 2)")
      << missing.error();
  // The explicit length 13 (8 + 1 + 4) keeps the NUL and the tail. Without it the string would end
  // at "bad.json", a file that exists, and the test would get a parse error instead.
  auto nul = load_scene("x", std::string("bad.json\0tail", 13));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::string("Error reading scene '") + std::string("bad.json\0tail", 13) +
                             "': file name contains a NUL byte");
}

// Files are added from the lowest priority to the highest, so each new one must take over from the
// one before. Every file holds "{}", which load_scene would refuse: finding a file does not depend
// on what it contains.
TEST_F(SceneLoading, FindSceneFileTriesTheCandidatesInOrder) {
  // No candidate exists yet, so the result is empty rather than a default path.
  EXPECT_EQ(find_scene_file("intro", std::nullopt), std::nullopt);
  write("intro.json", "{}");
  EXPECT_EQ(find_scene_file("intro", std::nullopt), "intro.json");
  write("scene/intro.json", "{}");
  EXPECT_EQ(find_scene_file("intro", std::nullopt), "scene/intro.json");
  write("scenes/intro.json", "{}");
  EXPECT_EQ(find_scene_file("intro", std::nullopt), "scenes/intro.json");
  // A given file that exists wins; one that does not falls back, unless the name is empty.
  write("other.json", "{}");
  // The given file is taken although scenes/intro.json also exists.
  EXPECT_EQ(find_scene_file("intro", std::string("other.json")), "other.json");
  EXPECT_EQ(find_scene_file("intro", std::string("nope.json")), "scenes/intro.json");
  EXPECT_EQ(find_scene_file("", std::string("nope.json")), std::nullopt);
}

TEST_F(SceneLoading, StartRepliesShowTheLookedForFileInDebugForm) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"action":"scene","name":"ghost"})", "Error: scene 'ghost' not found (looked for None)"},
      {R"({"action":"scene_start","name":"ghost","file":"a\"b\\c\td.json"})",
       "Error: scene 'ghost' not found (looked for Some(\"a\\\"b\\\\c\\td.json\"))"},
      {R"({"action":"scene","name":"ghost","file":"x\u0001\n.json"})",
       "Error: scene 'ghost' not found (looked for Some(\"x\\u{1}\\n.json\"))"},
      {R"({"action":"scene","file":"s.json"})", "Error: scene name required"},
      {R"({"action":"scene_reload","name":"ghost"})", "Error: scene 'ghost' not found"},
  };
  // This file exists so that the request without a name fails for its name and not for a missing
  // file.
  write("s.json", R"({"states":{"a":{}}})");
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // The length 3 keeps the NUL inside the string, which must come out as \0.
  EXPECT_EQ(debug_opt_text(std::string("a\0b", 3), kQuoteInvisible), "Some(\"a\\0b\")");
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

using SceneCommands = ScenesTest;

TEST_F(SceneCommands, StartListStopAndReloadReplies) {
  // The long dwell of 30 keeps this scene in state "a" while the requests below are made.
  write("scenes/calm.json", R"({"start":"a","states":{"a":{"dwell":30},"b":{"enter":"cmd/b.json"}}})");
  // This file starts in "b", so the listing tells whether a reload really switched definitions.
  write("calm2.json", R"({"start":"b","states":{"b":{"enter":"cmd/b.json","dwell":30}}})");
  // The enter file named here is not written, so the reload succeeds but its enter step fails and
  // gives a warning.
  write("calm3.json", R"({"start":"c","states":{"c":{"enter":"cmd/missing.json"}}})");
  // The command stops a scene that is not running, so the file can be read but its command replies
  // with an error.
  write("cmd/b.json", R"([{"action":"scene_stop","name":"nobody"}])");
  write("broken.json", "{");
  // Rows run in sequence against one engine. Starting "calm" again replaces the running one, so
  // the listing shows it once. A stop with an empty name looks for a scene called '', while a stop
  // without a name ends all: "other" is already gone by then, hence the count of 1.
  struct Case {
    const char *request, *reply;
  } cases[] = {
      {R"({"action":"scenes"})", "No scenes running"},
      {R"({"action":"scene_stop"})", "OK: stopped 0 scene(s)"},
      {R"({"action":"scene_reload","name":"calm"})", "Error: scene 'calm' not running"},
      {R"({"action":"scene","name":"calm"})", "OK: scene 'calm' started from 'scenes/calm.json'"},
      {R"({"action":"scene_list"})", "calm (state=a)"},
      // A file that fails to load leaves the running scene alone.
      {R"({"action":"scene_start","name":"calm","file":"broken.json"})",
       "Error parsing scene 'broken.json': EOF while parsing an object at line 1 column 1"},
      {R"({"action":"scene_list"})", "calm (state=a)"},
      // The enter file's own error reply does not fail the reload.
      {R"({"action":"scene_reload","name":"calm","file":"calm2.json"})", "OK: scene 'calm' reloaded from 'calm2.json'"},
      {R"({"action":"scene_list"})", "calm (state=b)"},
      {R"({"action":"scene_reload","name":"calm","file":"calm3.json"})",
       "Warning: scene 'calm' reloaded but enter failed: Error reading command file 'cmd/missing.json': NotFound: No "
       "such file or directory (os error 2)"},
      {R"({"action":"scene","name":"calm","file":"calm2.json"})", "OK: scene 'calm' started from 'calm2.json'"},
      {R"({"action":"scene_start","name":"other","file":"calm2.json"})", "OK: scene 'other' started from 'calm2.json'"},
      {R"({"action":"scene_list"})", "calm (state=b)\nother (state=b)"},
      {R"({"action":"scene_stop","name":""})", "Error: scene '' not running"},
      {R"({"action":"scene_stop","name":"other"})", "OK: scene 'other' stopped"},
      {R"({"action":"scene_stop","name":"other"})", "Error: scene 'other' not running"},
      {R"({"action":"scene_stop"})", "OK: stopped 1 scene(s)"},
      {R"({"action":"scene_list"})", "No scenes running"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // The stopped runners end at their next look at the flag.
  background.run_for(std::chrono::milliseconds(400));
  // The loop counts as stopped once it has no work left. A runner that missed its flag would still
  // hold a timer for its 30 second stay, and this would be false.
  EXPECT_TRUE(background.stopped());
}

}  // namespace
}  // namespace velmora::testing

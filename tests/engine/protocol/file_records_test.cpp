/*
 * Exercises the readers for five kinds of JSON document: presets, scene files, automation points,
 * object files and gain manifests. Each kind has tests for accepted text and a table of RecordErr
 * rows run through a parameterised fixture, whose messages are compared after message() has cut
 * off the position. Records can be written as objects or as arrays in field order, and the tables
 * pin down where the two forms differ on missing, null, repeated and surplus values. Automation
 * points are also read from an in-memory value, which follows slightly different rules.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/automation_point.hpp"
#include "engine/protocol/gain_manifest_entry.hpp"
#include "engine/protocol/object_file.hpp"
#include "engine/protocol/preset.hpp"
#include "engine/protocol/scene_file.hpp"

namespace velmora {
namespace {

// The message without its " at line {} column {}" suffix; the suffix must be there.
std::string message(const std::string& error) {
  // Searching from the end finds the real suffix even if a quoted value inside the message
  // contains the same words. If the suffix is missing, the failure is recorded and the whole error
  // is returned, so the caller's comparison still runs and prints it.
  const auto at = error.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << error;
  return at == std::string::npos ? error : error.substr(0, at);
}

// One refused input and the message expected for it, without a position. The error tables for the
// different readers share this shape.
struct RecordErr {
  std::string text;
  std::string message;
};

// ---------------------------------------------------------------- presets

class PresetErrorTest : public ::testing::TestWithParam<RecordErr> {};

TEST_P(PresetErrorTest, Fails) {
  auto r = parse_preset(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(message(r.error()), GetParam().message) << GetParam().text;
}

// An object may leave out parent, but the array form has to give all four bus elements: ["m",1,[]]
// stops with invalid length 3, whereas a fifth element is reported as trailing characters. Key
// names are case-sensitive, so Buses is skipped as unknown and buses is then missing. For gain, a
// quoted number or null is refused rather than converted. Errors in nested records carry the inner
// record's own message, without a path to it.
INSTANTIATE_TEST_SUITE_P(
    Table, PresetErrorTest,
    ::testing::Values(
        RecordErr{"{}", "missing field `buses`"}, RecordErr{R"({"buses":[]})", "missing field `routes`"},
        RecordErr{R"({"Buses":[],"routes":[]})", "missing field `buses`"},
        RecordErr{R"({"buses":[],"buses":[],"routes":[]})", "duplicate field `buses`"},
        RecordErr{"", "EOF while parsing a value"}, RecordErr{"  \n ", "EOF while parsing a value"},
        RecordErr{"7", "invalid type: integer `7`, expected struct Preset"},
        RecordErr{"null", "invalid type: null, expected struct Preset"},
        RecordErr{"\"p\"", "invalid type: string \"p\", expected struct Preset"},
        RecordErr{"true", "invalid type: boolean `true`, expected struct Preset"},
        RecordErr{"[]", "invalid length 0, expected struct Preset with 2 elements"},
        RecordErr{"[[]]", "invalid length 1, expected struct Preset with 2 elements"},
        RecordErr{"[[],[],[]]", "trailing characters"}, RecordErr{"[[],[],]", "trailing comma"},
        RecordErr{R"({"buses":null,"routes":[]})", "invalid type: null, expected a sequence"},
        RecordErr{R"({"buses":[5],"routes":[]})", "invalid type: integer `5`, expected struct PresetBus"},
        RecordErr{R"({"buses":[{"gain":1,"effects":[]}],"routes":[]})", "missing field `name`"},
        RecordErr{R"({"buses":[{"name":"m","effects":[]}],"routes":[]})", "missing field `gain`"},
        RecordErr{R"({"buses":[{"name":"m","gain":1}],"routes":[]})", "missing field `effects`"},
        RecordErr{R"({"buses":[{"name":"m","gain":"1","effects":[]}],"routes":[]})",
                  "invalid type: string \"1\", expected f32"},
        RecordErr{R"({"buses":[{"name":"m","gain":null,"effects":[]}],"routes":[]})",
                  "invalid type: null, expected f32"},
        RecordErr{R"({"buses":[{"name":7,"gain":1,"effects":[]}],"routes":[]})",
                  "invalid type: integer `7`, expected a string"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":{}}],"routes":[]})",
                  "invalid type: map, expected a sequence"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":[],"parent":3}],"routes":[]})",
                  "invalid type: integer `3`, expected a string"},
        RecordErr{R"({"buses":[["m",1,[]]],"routes":[]})",
                  "invalid length 3, expected struct PresetBus with 4 elements"},
        RecordErr{R"({"buses":[["m",1,[],null,1]],"routes":[]})", "trailing characters"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":[{"kind":"lp"}]}],"routes":[]})",
                  "missing field `params`"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":[{"params":{"action":"x"}}]}],"routes":[]})",
                  "missing field `kind`"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":[{"kind":"lp","params":{}}]}],"routes":[]})",
                  "missing field `action`"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":[{"kind":"lp","params":null}]}],"routes":[]})",
                  "invalid type: null, expected struct Command"},
        RecordErr{
            R"({"buses":[{"name":"m","gain":1,"effects":[{"kind":"lp","params":{"action":"a","mix":"0.3"}}]}],"routes":[]})",
            "invalid type: string \"0.3\", expected f32"},
        RecordErr{R"({"buses":[{"name":"m","gain":1,"effects":[["lp"]]}],"routes":[]})",
                  "invalid length 1, expected struct BusEffectTemplate with 2 elements"},
        RecordErr{R"({"buses":[],"routes":[{"track":"a"}]})", "missing field `bus`"},
        RecordErr{R"({"buses":[],"routes":[{"bus":"a"}]})", "missing field `track`"},
        RecordErr{R"({"buses":[],"routes":[["a"]]})", "invalid length 1, expected struct PresetRoute with 2 elements"},
        RecordErr{R"({"buses":[],"routes":[[]]})", "invalid length 0, expected struct PresetRoute with 2 elements"},
        RecordErr{R"({"buses":[],"routes":["a"]})", "invalid type: string \"a\", expected struct PresetRoute"},
        RecordErr{R"({"buses":[],"routes":[]} x)", "trailing characters"}));

// Mixes both record forms in one document, with unknown keys at the top level and inside a bus.
// Their nested contents have to be skipped whole, or the fields after them would not be read.
TEST(Preset, ReadsAHandWrittenFile) {
  auto r = parse_preset(R"({
    "comment": {"any": [1, 2, {"x": null}]},
    "buses": [
      {"name": "music", "gain": 0.8, "parent": null, "unknown": [true],
       "effects": [{"kind": "lowpass", "params": {"action": "bus_effect", "sidechain_bus": "music",
                                                  "effect": "lowpass", "cutoff": 1200}}]},
      ["fx", 1, [], "music"],
      {"name": "loud", "gain": 1e39, "effects": [["reverb", ["bus_effect"]]]}
    ],
    "routes": [{"track": "bgm*", "bus": "music"}, ["a", "fx"]]
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->buses.size(), 3u);
  const PresetBus& music = r->buses[0];
  EXPECT_EQ(music.name, "music");
  EXPECT_EQ(music.gain, 0.8f);
  // An explicit null parent reads as an empty optional, unlike a null gain, which is an error.
  EXPECT_FALSE(music.parent.has_value());
  ASSERT_EQ(music.effects.size(), 1u);
  EXPECT_EQ(music.effects[0].kind, "lowpass");
  EXPECT_EQ(music.effects[0].params.action, "bus_effect");
  EXPECT_EQ(music.effects[0].params.sidechain_bus, "music");
  EXPECT_EQ(music.effects[0].params.cutoff, 1200.0f);
  EXPECT_EQ(r->buses[1].name, "fx");
  EXPECT_EQ(r->buses[1].gain, 1.0f);
  EXPECT_EQ(r->buses[1].parent, "music");
  // 1e39 fits a double but is above the float maximum of about 3.4e38, so narrowing gives infinity
  // and the preset is still accepted.
  EXPECT_TRUE(std::isinf(r->buses[2].gain));
  // This effect is an array of a kind and a command, and the command is itself an array. Unlike a
  // bus, a command array may stop after its first element; the comparison with a fresh Command
  // shows that the other fields keep their defaults.
  EXPECT_EQ(r->buses[2].effects[0].params, Command{"bus_effect"});
  ASSERT_EQ(r->routes.size(), 2u);
  EXPECT_EQ(r->routes[0], (PresetRoute{"bgm*", "music"}));
  EXPECT_EQ(r->routes[1], (PresetRoute{"a", "fx"}));
}

TEST(Preset, EmptyForms) {
  for (const char* text : {R"({"buses":[],"routes":[]})", "[[],[]]", " [ [ ] , [ ] ] \n"}) {
    auto r = parse_preset(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_TRUE(r->buses.empty());
    EXPECT_TRUE(r->routes.empty());
  }
}

TEST(Preset, ErrorPositionsPointIntoTheDocument) {
  // A type error on a string is placed at the last byte of that string. In the second line "x"
  // takes up columns 25 to 27, so the error is at 27.
  auto r = parse_preset("{\"buses\": [\n  {\"name\": \"m\", \"gain\": \"x\", \"effects\": []}\n], \"routes\": []}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: string \"x\", expected f32 at line 2 column 27");
  // A repeated key is reported once the key itself has been read: the second "buses" ends at
  // column 31, before its value is looked at.
  auto d = parse_preset(R"({"buses":[],"routes":[],"buses":[]})");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "duplicate field `buses` at line 1 column 31");
  // A missing field can't be known before the closing brace. That brace is at column 12, and the
  // error gives column 11, the last byte before it.
  auto m = parse_preset(R"({"buses":[]})");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "missing field `routes` at line 1 column 11");
}

// ---------------------------------------------------------------- scenes

class SceneErrorTest : public ::testing::TestWithParam<RecordErr> {};

TEST_P(SceneErrorTest, Fails) {
  auto r = read_scene_file(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(message(r.error()), GetParam().message) << GetParam().text;
}

// A key counts as seen even if its value was null, so start or dwell given as null and then again
// is a duplicate. An empty transition array fails because its first element, to, is required; the
// message names the full length of 7 although shorter arrays are accepted. A meter condition is
// stricter and needs both track and threshold in either form. A state array holds at most six
// elements and the scene array two; one more is trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Table, SceneErrorTest,
    ::testing::Values(
        RecordErr{R"({"states":null})", "invalid type: null, expected a map"},
        RecordErr{R"({"states":[]})", "invalid type: sequence, expected a map"},
        RecordErr{R"({"start":5})", "invalid type: integer `5`, expected a string"},
        RecordErr{R"({"start":null,"start":"a"})", "duplicate field `start`"},
        RecordErr{"null", "invalid type: null, expected struct SceneFile"},
        RecordErr{R"({"states":{"_comment":"text"}})", "invalid type: string \"text\", expected struct SceneStateFile"},
        RecordErr{R"({"states":{"a":{"enter":["play"]}}})", "invalid type: sequence, expected a string"},
        RecordErr{R"({"states":{"a":{"dwell":"3"}}})", "invalid type: string \"3\", expected f32"},
        RecordErr{R"({"states":{"a":{"dwell":null,"dwell":1}}})", "duplicate field `dwell`"},
        RecordErr{R"({"states":{"a":{"next":{}}}})", "invalid type: map, expected a sequence"},
        RecordErr{R"({"states":{"a":{"next":[{}]}}})", "missing field `to`"},
        RecordErr{R"({"states":{"a":{"next":[{"to":null}]}}})", "invalid type: null, expected a string"},
        RecordErr{R"({"states":{"a":{"next":[[]]}}})",
                  "invalid length 0, expected struct SceneTransitionFile with 7 elements"},
        RecordErr{R"({"states":{"a":{"next":[null]}}})", "invalid type: null, expected struct SceneTransitionFile"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_above":{"track":"w"}}]}}})",
                  "missing field `threshold`"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_above":{}}]}}})", "missing field `track`"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_below":{"track":"w","threshold":"0.5"}}]}}})",
                  "invalid type: string \"0.5\", expected f32"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_below":{"track":"w","threshold":null}}]}}})",
                  "invalid type: null, expected f32"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_below":["w"]}]}}})",
                  "invalid length 1, expected struct MeterCondFile with 2 elements"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_below":[]}]}}})",
                  "invalid length 0, expected struct MeterCondFile with 2 elements"},
        RecordErr{R"({"states":{"a":{"next":[{"to":"b","if_meter_below":5}]}}})",
                  "invalid type: integer `5`, expected struct MeterCondFile"},
        RecordErr{R"({"states":{"a":[null,null,null,null,null,null,1]}})", "trailing characters"},
        RecordErr{R"([null,{},1])", "trailing characters"}));

TEST(SceneFile, ReadsTheExampleScene) {
  // Enter is not a known key at the top level, so it is skipped like the comment object and
  // disturbs neither start nor states.
  auto r = read_scene_file(R"({
    "start": "calm",
    "Enter": "ignored", "comment": {"x": [1, 2]},
    "states": {
      "calm": {"enter": "cmd/calm_enter.json", "dwell": 20,
               "next": [{"to": "tense", "weight": 1, "if_meter_above": {"track": "wind", "threshold": 0.6}},
                        {"to": "calm", "weight": 3}]},
      "tense": {"enter": "cmd/tense_enter.json", "exit": "cmd/tense_exit.json", "min_time": 5, "max_time": 15,
                "next": [{"to": "calm", "min_time": 1, "max_time": 3, "if_track_active": "thunder"}]}
    }
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->start, "calm");
  ASSERT_EQ(r->states.size(), 2u);
  const SceneStateFile& calm = r->states.at("calm");
  EXPECT_EQ(calm.enter, "cmd/calm_enter.json");
  // Fields left out stay empty optionals instead of becoming 0, so an absent time can be told from
  // a time of zero.
  EXPECT_FALSE(calm.exit.has_value());
  EXPECT_FALSE(calm.min_time.has_value());
  EXPECT_EQ(calm.dwell, 20.0f);
  ASSERT_TRUE(calm.next.has_value());
  ASSERT_EQ(calm.next->size(), 2u);
  const SceneTransitionFile& t0 = (*calm.next)[0];
  EXPECT_EQ(t0.to, "tense");
  EXPECT_EQ(t0.weight, 1.0f);
  EXPECT_EQ(t0.if_meter_above, (MeterCondFile{"wind", 0.6f}));
  EXPECT_FALSE(t0.if_meter_below.has_value());
  EXPECT_FALSE(t0.min_time.has_value());
  const SceneStateFile& tense = r->states.at("tense");
  EXPECT_FALSE(tense.dwell.has_value());
  EXPECT_EQ(tense.min_time, 5.0f);
  EXPECT_EQ((*tense.next)[0].if_track_active, "thunder");
}

TEST(SceneFile, SequenceFormsAndDefaults) {
  // Neither start nor states is required, so an empty object, an empty array and a lone null start
  // are all accepted.
  auto empty = read_scene_file("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->start.has_value());
  EXPECT_TRUE(empty->states.empty());
  auto null_start = read_scene_file(R"({"start":null})");
  ASSERT_TRUE(null_start.ok());
  EXPECT_FALSE(null_start->start.has_value());

  // Arrays are read by position and may end early. In a, two nulls stand for enter and exit, then
  // 1, 4 and 2 land in min_time, max_time and dwell, and next is not given. In the second
  // transition of d, four nulls step over the optional fields between weight, the second element,
  // and if_meter_below, the seventh.
  auto seq = read_scene_file(R"(["a", {"a": [null, null, 1, 4, 2], "b": [], "c": {"next": []},
                                       "d": {"next": [["a"], ["b", 2, null, null, null, null, ["w", -1]]]}}])");
  ASSERT_TRUE(seq.ok()) << seq.error();
  EXPECT_EQ(seq->start, "a");
  const auto& a = seq->states.at("a");
  EXPECT_EQ(a.min_time, 1.0f);
  EXPECT_EQ(a.max_time, 4.0f);
  EXPECT_EQ(a.dwell, 2.0f);
  EXPECT_FALSE(a.enter.has_value());
  EXPECT_FALSE(a.next.has_value());
  EXPECT_EQ(seq->states.at("b"), SceneStateFile{});
  // An empty list is kept as a present but empty next, distinct from the absent next of state a.
  ASSERT_TRUE(seq->states.at("c").next.has_value());
  EXPECT_TRUE(seq->states.at("c").next->empty());
  const auto& d = *seq->states.at("d").next;
  EXPECT_EQ(d[0].to, "a");
  EXPECT_FALSE(d[0].weight.has_value());
  EXPECT_EQ(d[1].weight, 2.0f);
  EXPECT_EQ(d[1].if_meter_below, (MeterCondFile{"w", -1.0f}));
  auto empty_array = read_scene_file("[]");
  ASSERT_TRUE(empty_array.ok());
  EXPECT_TRUE(empty_array->states.empty());
}

TEST(SceneFile, LaterStateOfTheSameNameReplacesTheEarlier) {
  // State names are map keys, not record fields, so a repeated name is no duplicate error. The
  // later state replaces the earlier one whole: enter and dwell from the first are gone, not
  // merged with exit from the second.
  auto r = read_scene_file(R"({"states":{"a":{"enter":"x","dwell":1},"a":{"exit":"y"}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->states.size(), 1u);
  EXPECT_FALSE(r->states.at("a").enter.has_value());
  EXPECT_FALSE(r->states.at("a").dwell.has_value());
  EXPECT_EQ(r->states.at("a").exit, "y");
}

TEST(SceneFile, NegativeValuesPassUnchanged) {
  // The reader checks types, not meaning: negative times and weights pass, and start may name a
  // state that isn't in the file.
  auto r = read_scene_file(R"({"start":"nowhere","states":{"":{"dwell":-2,"next":[{"to":"","weight":-1}]}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->states.at("").dwell, -2.0f);
  EXPECT_EQ((*r->states.at("").next)[0].weight, -1.0f);
}

// ---------------------------------------------------------------- automation points

TEST(AutomationPoints, ReadsBothForms) {
  // The last point gives value before time: objects are matched by name, arrays by position. Extra
  // keys are skipped together with their nested values.
  auto r = read_automation_points(R"([{"time":0,"value":1}, [2.5, 0.25], {"time":1,"value":2,"x":[true,{}]},
                                      {"value":1e39,"time":-1}])");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], (AutomationPoint{0.0f, 1.0f}));
  EXPECT_EQ((*r)[1], (AutomationPoint{2.5f, 0.25f}));
  EXPECT_EQ((*r)[2], (AutomationPoint{1.0f, 2.0f}));
  EXPECT_EQ((*r)[3].time, -1.0f);
  EXPECT_TRUE(std::isinf((*r)[3].value));
  auto empty = read_automation_points(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

class AutomationErrorTest : public ::testing::TestWithParam<RecordErr> {};

TEST_P(AutomationErrorTest, Fails) {
  auto r = read_automation_points(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(message(r.error()), GetParam().message) << GetParam().text;
}

// With neither field given, time is reported rather than value, following the field order. Both
// elements are required in an array: [1] reports the length found, a third number ends in trailing
// characters, and [1,2,] is told apart as a trailing comma. The outer list is needed even for a
// single point.
INSTANTIATE_TEST_SUITE_P(
    Table, AutomationErrorTest,
    ::testing::Values(RecordErr{R"({"time":0,"value":1})", "invalid type: map, expected a sequence"},
                      RecordErr{"", "EOF while parsing a value"}, RecordErr{R"([{"value":1}])", "missing field `time`"},
                      RecordErr{R"([{"time":1}])", "missing field `value`"},
                      RecordErr{R"([{}])", "missing field `time`"},
                      RecordErr{R"([{"time":1,"time":2,"value":0}])", "duplicate field `time`"},
                      RecordErr{R"([[1]])", "invalid length 1, expected struct AutomationPoint with 2 elements"},
                      RecordErr{R"([[]])", "invalid length 0, expected struct AutomationPoint with 2 elements"},
                      RecordErr{R"([[1,2,3]])", "trailing characters"}, RecordErr{R"([[1,2,]])", "trailing comma"},
                      RecordErr{R"([[1,null]])", "invalid type: null, expected f32"},
                      RecordErr{R"([5])", "invalid type: integer `5`, expected struct AutomationPoint"},
                      RecordErr{R"([null])", "invalid type: null, expected struct AutomationPoint"},
                      RecordErr{R"([{"time":"1","value":0}])", "invalid type: string \"1\", expected f32"},
                      RecordErr{R"([[0,1]] x)", "trailing characters"}));

TEST(AutomationPoints, FromInMemoryValues) {
  struct Case {
    std::string json;
    std::string error;  // empty: ok
    AutomationPoint point;
  };
  // The value reader sees a finished tree, so its rules differ from the text reader's. The
  // repeated time is already resolved to the last one, 2, so no duplicate is reported, and [1,2,3]
  // fails on its length instead of on trailing characters. A wrong type is reported ahead of a
  // missing field: {"value":"x"} complains about the string although time is absent too.
  const Case cases[] = {
      {R"({"time":1,"time":2,"value":0})", "", {2.0f, 0.0f}},
      {R"({"time":1,"value":2,"x":[true]})", "", {1.0f, 2.0f}},
      {R"([2.5,0.25])", "", {2.5f, 0.25f}},
      {R"([1,2,3])", "invalid length 3, expected fewer elements in array", {}},
      {R"([1])", "invalid length 1, expected struct AutomationPoint with 2 elements", {}},
      {R"([])", "invalid length 0, expected struct AutomationPoint with 2 elements", {}},
      {R"({"value":1})", "missing field `time`", {}},
      {R"({"time":1})", "missing field `value`", {}},
      {R"({"value":"x"})", "invalid type: string \"x\", expected f32", {}},
      {R"(null)", "invalid type: null, expected struct AutomationPoint", {}},
      {R"(5)", "invalid type: integer `5`, expected struct AutomationPoint", {}},
  };
  for (const auto& c : cases) {
    // Parsing with nlohmann directly keeps this test independent of parse_json.
    auto r = automation_point_from_value(nlohmann::json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, c.point) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      // Compared whole, without message(): an in-memory value has no line or column, so there is
      // no suffix to cut off.
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// ---------------------------------------------------------------- object files

TEST(ObjectFile, Reads) {
  // Option names are map keys, so the second open replaces the first: three entries leave a map of
  // 2, with open set to o2.txt.
  auto r = parse_object_file(R"({"x":{"a":1},"options":{"open":"cmds/open.txt","close":"c.txt","open":"o2.txt"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->options.size(), 2u);
  EXPECT_EQ(r->options.at("open"), "o2.txt");
  // In the array form the single element is the options map itself, without its key.
  auto arr = parse_object_file(R"([{"play":"p.txt"}])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->options.at("play"), "p.txt");
  auto empty = parse_object_file(R"({"options":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->options.empty());
}

class ObjectErrorTest : public ::testing::TestWithParam<RecordErr> {};

TEST_P(ObjectErrorTest, Fails) {
  auto r = parse_object_file(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(message(r.error()), GetParam().message) << GetParam().text;
}

// Repeating the options key is refused, although repeating a name inside it is not. The options
// themselves must be strings, so the number 1 isn't turned into text. A second array element and a
// second document after the first both end in trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ObjectErrorTest,
    ::testing::Values(RecordErr{"{}", "missing field `options`"},
                      RecordErr{R"({"options":null})", "invalid type: null, expected a map"},
                      RecordErr{R"({"options":{"a":1}})", "invalid type: integer `1`, expected a string"},
                      RecordErr{R"({"options":{},"options":{}})", "duplicate field `options`"},
                      RecordErr{"[]", "invalid length 0, expected struct ObjectFile with 1 element"},
                      RecordErr{R"([{},{}])", "trailing characters"},
                      RecordErr{"\"x\"", "invalid type: string \"x\", expected struct ObjectFile"},
                      RecordErr{R"({"options":{}} {})", "trailing characters"}));

// ---------------------------------------------------------------- gain manifests

TEST(GainManifest, ReadsEntries) {
  // In the object form lufs appears as a number, as null and not at all, and the three ways must
  // be accepted.
  auto r = parse_gain_manifest(R"([
  {
    "file": "a.wav",
    "gain_db": 6.0,
    "peak_db": -1.5,
    "rms_db": -20,
    "lufs": -20.0
  },
  {"rms_db": -3, "peak_db": 0, "gain_db": 2, "file": "b.wav", "extra": [1]},
  {"file": "c.wav", "gain_db": 1, "peak_db": 0, "rms_db": 0, "lufs": null},
  ["d.wav", 1, 2, 3, null],
  {"file": "e.wav", "gain_db": null, "peak_db": null, "rms_db": null, "lufs": null}
])");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0], (GainManifestEntry{"a.wav", 6.0f, -1.5f, -20.0f, -20.0f}));
  EXPECT_EQ((*r)[1], (GainManifestEntry{"b.wav", 2.0f, 0.0f, -3.0f, std::nullopt}));
  EXPECT_FALSE((*r)[2].lufs.has_value());
  // By position, the values after the file name are gain_db, peak_db, rms_db and lufs, so 1, 2 and
  // 3 fill the first three and the null leaves lufs empty.
  EXPECT_EQ((*r)[3], (GainManifestEntry{"d.wav", 1.0f, 2.0f, 3.0f, std::nullopt}));
  // A silent file's levels are written as null: read as absent, not refused.
  EXPECT_EQ((*r)[4], (GainManifestEntry{"e.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

class ManifestErrorTest : public ::testing::TestWithParam<RecordErr> {};

TEST_P(ManifestErrorTest, Fails) {
  auto r = parse_gain_manifest(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(message(r.error()), GetParam().message) << GetParam().text;
}

// The levels may be null, but their keys have to be there: leaving out gain_db or rms_db is an
// error, unlike lufs, which an object may omit. The array form makes no such exception: four
// elements fail with invalid length 4, so the fifth has to be written, as null if there is no
// value.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestErrorTest,
    ::testing::Values(
        RecordErr{R"({"file":"a","gain_db":1,"peak_db":0,"rms_db":0})", "invalid type: map, expected a sequence"},
        RecordErr{R"([{"file":"a","peak_db":0,"rms_db":0}])", "missing field `gain_db`"},
        RecordErr{R"([{"file":"a","gain_db":"6","peak_db":0,"rms_db":0}])", "invalid type: string \"6\", expected f32"},
        RecordErr{R"([{"file":"a","gain_db":1,"peak_db":0}])", "missing field `rms_db`"},
        RecordErr{R"([{"file":"a","file":"b","gain_db":1,"peak_db":0,"rms_db":0}])", "duplicate field `file`"},
        RecordErr{R"([["a",1,2,3]])", "invalid length 4, expected struct GainManifestEntry with 5 elements"},
        RecordErr{R"([["a",1,2,3,null,6]])", "trailing characters"}));

}  // namespace
}  // namespace velmora

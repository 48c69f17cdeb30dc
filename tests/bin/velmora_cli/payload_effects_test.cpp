// Requests for effects, buses, VST3 parameters, occlusion zones, `send`,
// ties, ducking and modulation.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "payload_support.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::expect_requests;
using testing::request_of;

// Checks how arguments become request JSON for subcommands that mostly take positional values or
// key=value pairs. The tables pin which blank arguments are left out, sent as empty text,
// defaulted or refused, and which of several bad arguments is reported. Numeric arguments given as
// a "low,high" range produce a value that differs between calls, so those are checked in loops
// against bounds. Comparing dumped text also pins number forms, such as 3 against 3.0.
TEST(PayloadEffects, EffectPairsAreTypedAndMayReplaceFixedKeys) {
  // Pairs are cut at the first "=", so "a=b=c" gives "b=c", and both sides are trimmed. Pairs
  // lacking an "=", a key or a value are skipped silently here. Values are typed as bool, integer
  // or number where they fit, and 1e999 overflows to infinity, which JSON can only write as null.
  // Pairs are applied after the fixed keys and in order, so "action=stop" replaces the action and
  // the later of two x values wins.
  expect_requests({
      {{"effect", "t", "reverb"}, R"({"action":"effect","effect":"reverb","name":"t"})"},
      {{"effect", "t", "comp", "gain=0.5", "mode=soft", "flag=TRUE", "count=3", "off=1e999"},
       R"({"action":"effect","effect":"comp","name":"t","gain":0.5,"mode":"soft","flag":true,"count":3,"off":null})"},
      {{"effect", "t", "e", "noequals", "=1", "gain=", " k = v ", "a=b=c"},
       R"({"action":"effect","effect":"e","name":"t","k":"v","a":"b=c"})"},
      {{"effect", "t", "e", "x=1", "x=2", "name=u", "action=stop"},
       R"({"action":"stop","effect":"e","name":"u","x":2})"},
      {{"bus-effect", "music", "reverb", "mix=0.25"},
       R"({"action":"bus_effect","effect":"reverb","sidechain_bus":"music","mix":0.25})"},
      {{"bus-effect", "b", "e", "sidechain_bus=other"},
       R"({"action":"bus_effect","effect":"e","sidechain_bus":"other"})"},
      {{"effect-off"}, R"({"action":"effect_off","name":"all"})"},
      {{"effect_remove", " x "}, R"({"action":"effect_off","name":" x "})"},
  });
}

TEST(PayloadEffects, Vst3AndBusRequests) {
  // A blank required number is reported as missing, whereas a blank --frames simply leaves
  // tap_frames out. For bus-parent, an absent parent and an empty one differ: the first omits the
  // key, the second sends "parent" as an empty string. A numeric-looking parameter such as "3"
  // stays a string, and frame counts must be whole numbers, so "1.5" is refused.
  expect_requests({
      {{"vst3-params", "t"}, R"({"action":"vst3_params","name":"t"})"},
      {{"vst3-set", "t", "-p", "gain", "-v", "0.25"},
       R"({"action":"vst3_set","name":"t","vst3_param":"gain","vst3_value":0.25})"},
      {{"vst3-set", "t", "-p", "gain", "-v", " "}, R"({"error":"Missing vst3 value"})"},
      {{"vst3-set", "t", "-p", "gain", "-v", "loud"}, R"({"error":"Expected number for 'loud'"})"},
      {{"vst3-get", "t", "--param", "3"}, R"({"action":"vst3_get","name":"t","vst3_param":"3"})"},
      {{"bus-gain", "music", "0.5"}, R"({"action":"bus_gain","sidechain_bus":"music","volume":0.5})"},
      {{"bus-gain", "music", ""}, R"({"error":"Missing bus gain"})"},
      {{"bus-gain", "music", "x"}, R"({"error":"Expected number for 'x'"})"},
      {{"bus-route", "t", "music"}, R"({"action":"bus_route","name":"t","sidechain_bus":"music"})"},
      {{"bus-parent", "sfx"}, R"({"action":"bus_parent","sidechain_bus":"sfx"})"},
      {{"bus-parent", "sfx", ""}, R"({"action":"bus_parent","parent":"","sidechain_bus":"sfx"})"},
      {{"bus-parent", "sfx", "master"}, R"({"action":"bus_parent","parent":"master","sidechain_bus":"sfx"})"},
      {{"bus-tap", "b", "t.wav"}, R"({"action":"bus_tap","file":"t.wav","sidechain_bus":"b"})"},
      {{"bus-tap", "b", "t.wav", "--frames", "4800"},
       R"({"action":"bus_tap","file":"t.wav","sidechain_bus":"b","tap_frames":4800})"},
      {{"bus-tap", "b", "t.wav", "--frames", " "}, R"({"action":"bus_tap","file":"t.wav","sidechain_bus":"b"})"},
      {{"bus-tap", "b", "t.wav", "--frames", "1.5"}, R"({"error":"Expected integer for '1.5'"})"},
      {{"bus-effect-clear", "b"}, R"({"action":"bus_effect_clear","sidechain_bus":"b"})"},
      {{"sidechain-send", "kick", "sc"}, R"({"action":"sidechain_send","name":"kick","sidechain_bus":"sc"})"},
  });
  // Only the drawn number is sent for this value; no companion key carries the range text, unlike
  // repeat_delay.
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"vst3-set", "t", "-p", "g", "-v", "0.2,0.4"});
    EXPECT_GE(r["vst3_value"].get<double>(), 0.2f);
    EXPECT_LE(r["vst3_value"].get<double>(), 0.4f);
    EXPECT_FALSE(r.contains("vst3_value_expr"));
  }
}

TEST(PayloadEffects, OcclusionTargetsNameAFileOnlyWhenOneExists) {
  test::TempDir tmp("velmora-occ");
  const std::filesystem::path& dir = tmp.path();
  const std::string file = (dir / "zones.json").string();
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before any request looks for it.
  std::ofstream(file) << "{}";
  const std::string missing = (dir / "nothing.json").string();
  // The same argument is sent under "file" if the path exists and under "name" if it does not.
  EXPECT_EQ(request_of({"occlusion-zone", file}).dump(), json({{"action", "occlusion_zone"}, {"file", file}}).dump());
  // The two-word spelling must give exactly the request of the dashed one.
  EXPECT_EQ(request_of({"occlusion", "zone", file}).dump(),
            json({{"action", "occlusion_zone"}, {"file", file}}).dump());
  // A full path ending in .json is still sent as a name, which shows that existence on disk
  // decides and not the look of the text.
  EXPECT_EQ(request_of({"occlusion-zone", missing}).dump(),
            json({{"action", "occlusion_zone"}, {"name", missing}}).dump());
  EXPECT_EQ(request_of({"occlusion-zone", "cave"}).dump(), R"({"action":"occlusion_zone","name":"cave"})");
  // For the two-word forms, the second word selects the action.
  expect_requests({
      {{"occlusion", "clear"}, R"({"action":"occlusion_clear"})"},
      {{"occlusion_zones", "list"}, R"({"action":"occlusion_list"})"},
      {{"occlusion-clear"}, R"({"action":"occlusion_clear"})"},
      {{"occlusion-list"}, R"({"action":"occlusion_list"})"},
  });
}

TEST(PayloadEffects, SendPairs) {
  // `send` is stricter than `effect`: an argument without "=" or with a blank key is an error,
  // while "k=" is kept as an empty string. The action can be replaced by a pair and is typed like
  // other values, so "action=5" sends the number 5. As with effects, keys and values are trimmed
  // around the first "=".
  expect_requests({
      {{"send", "status"}, R"({"action":"status"})"},
      {{"send", "play", "name=a", "volume=0.5", "loop=true"},
       R"({"action":"play","loop":true,"name":"a","volume":0.5})"},
      {{"send", "play", "name=a", "name=b"}, R"({"action":"play","name":"b"})"},
      {{"send", "play", "x"}, R"({"error":"key=value pair missing value"})"},
      {{"send", "play", "=5"}, R"({"error":"key=value pair requires a key"})"},
      {{"send", "play", " =5"}, R"({"error":"key=value pair requires a key"})"},
      {{"send", "play", "action=stop"}, R"({"action":"stop"})"},
      {{"send", "play", "action=5"}, R"({"action":5})"},
      {{"send", "play", "k="}, R"({"action":"play","k":""})"},
      {{"send", "play", " k = a=b "}, R"({"action":"play","k":"a=b"})"},
      {{"send", "play", "n=-3", "f=-0.5"}, R"({"action":"play","f":-0.5,"n":-3})"},
  });
  // members come out in ascending byte order of their keys, whatever was typed first
  EXPECT_EQ(request_of({"send", "x", "\u00e9=1", "z=2", "Z=3", "_=4"}).dump(),
            "{\"Z\":3,\"_\":4,\"action\":\"x\",\"z\":2,\"\u00e9\":1}");
}

TEST(PayloadTies, TieOptionSetAndDefaultRecover) {
  // The optional arguments are positional, in the key order of the second case, from min_db to
  // parent_logic, so a later one can only be reached by passing blanks for those before it. Blank
  // numbers and bools leave their keys out, but blank recover and recover_curve are sent as empty
  // strings. Parents are split at commas, trimmed and stripped of blanks: " a, ,b,," gives a and
  // b, and a list with nothing left is omitted. Numbers are checked before bools, so "bad" in
  // linger_ms is reported ahead of the earlier "maybe" in cascade.
  expect_requests({
      {{"tie", "pad", "lead"}, R"({"action":"tie","name":"pad","to":"lead"})"},
      {{"tie", "pad", "lead", "-40", "-30", "100", "yes", "resume", "50", "no", "1", "0.5", "equal_power", "off", "10",
        " a, ,b,,", "all"},
       R"({"action":"tie","name":"pad","to":"lead","min_db":-40.0,"rearm_db":-30.0,"hold_ms":100.0,
           "retie_on_recover":true,"recover":"resume","tie_fade_ms":50.0,"cascade":false,"stop_on_mute":true,
           "target_gain":0.5,"recover_curve":"equal_power","gate_scheduler_only":false,"linger_ms":10.0,
           "parents":["a","b"],"parent_logic":"all"})"},
      {{"tie", "a", "b", "", "", "", "", "", "", "", "", "", "", "", "", "solo"},
       R"({"action":"tie","name":"a","to":"b","recover":"","recover_curve":"","parents":["solo"]})"},
      {{"tie", "a", "b", "", "", "", "", "", "", "", "", "", "", "", "", " "},
       R"({"action":"tie","name":"a","to":"b","recover":"","recover_curve":""})"},
      {{"tie", "a", "b", "x"}, R"({"error":"Expected number for 'x'"})"},
      {{"tie", "a", "b", "", "", "", "", "", "", "maybe", "", "", "", "", "bad"},
       R"({"error":"Expected number for 'bad'"})"},
      {{"tie", "a", "b", "", "", "", "", "", "", "maybe"}, R"({"error":"Expected bool for 'maybe'"})"},
      {{"tie", "a", "b", "inf"}, R"({"action":"tie","name":"a","to":"b","min_db":null})"},
      {{"tie-default-recover", "Resume "}, R"({"action":"tie_default_recover","recover":"Resume "})"},
      {{"untie"}, R"({"action":"untie","name":"all"})"},
      {{"ties"}, R"({"action":"ties"})"},
  });
}

TEST(PayloadTies, DuckSendsEveryKeyWithItsDefault) {
  // Defaults are sent explicitly. The threshold default prints as 0.10000000149011612 because 0.1
  // held as a float is widened to double. --min-gain fills sidechain_max_reduction. Errors follow
  // a fixed order and not the typed one: with both values bad, the threshold is reported although
  // the ratio came first.
  expect_requests({
      {{"duck", "music", "sfx"},
       R"({"action":"duck","name":"music","sidechain_attack":25.0,"sidechain_bus":"sfx","sidechain_max_reduction":0.25,
           "sidechain_ratio":2.0,"sidechain_release":150.0,"sidechain_threshold":0.10000000149011612})"},
      {{"duck", "m", "b", "--threshold", "0.5", "--ratio", "4", "--attack-ms", "5", "--release-ms", "80", "--min-gain",
        "0.125"},
       R"({"action":"duck","name":"m","sidechain_attack":5.0,"sidechain_bus":"b","sidechain_max_reduction":0.125,
           "sidechain_ratio":4.0,"sidechain_release":80.0,"sidechain_threshold":0.5})"},
      {{"duck", "m", "b", "--ratio", "r", "--threshold", "t"}, R"({"error":"Expected number for 't'"})"},
      {{"duck-off"}, R"({"action":"duck_off","name":"all"})"},
  });
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"duck", "m", "b", "--threshold", "0.2,0.4"});
    // Float bounds are needed because 0.4f is a little above the double 0.4.
    EXPECT_GE(r["sidechain_threshold"].get<double>(), 0.2f);
    EXPECT_LE(r["sidechain_threshold"].get<double>(), 0.4f);
    // Eight members are the action, the name, the bus and five numbers, so an added expression key
    // for the range would fail here.
    EXPECT_EQ(r.size(), 8u);
  }
}

TEST(PayloadModulation, LfoTremoloAutomationRepeatDelay) {
  // Arguments are checked left to right, so a malformed speed is reported before a blank min, and
  // a blank depth before a malformed speed. An unrecognised automation loop word such as "maybe"
  // counts as false, whereas `tie` rejects it. A blank repeat delay is sent as 0.0 and is not
  // treated as missing.
  expect_requests({
      {{"lfo", "t", "volume", "sine", "0.5", "-1", "1"},
       R"({"action":"lfo","max":1.0,"min":-1.0,"name":"t","param":"volume","shape":"sine","speed":0.5})"},
      {{"lfo", "t", "v", "s", " ", "0", "1"}, R"({"error":"Missing speed"})"},
      {{"lfo", "t", "v", "s", "1", "", "1"}, R"({"error":"Missing min"})"},
      {{"lfo", "t", "v", "s", "1", "0", ""}, R"({"error":"Missing max"})"},
      {{"lfo", "t", "v", "s", "fast", "", ""}, R"({"error":"Expected number for 'fast'"})"},
      {{"lfo-off", "t", "volume"}, R"({"action":"lfo_off","name":"t","param":"volume"})"},
      {{"tremolo", "*", "0.5", "4"}, R"({"action":"tremolo","depth":0.5,"name":"*","speed":4.0})"},
      {{"tremolo", "t", "", "x"}, R"({"error":"Missing depth"})"},
      {{"tremolo", "t", "1", " "}, R"({"error":"Missing speed"})"},
      {{"tremolo-off"}, R"({"action":"tremolo_off","name":"all"})"},
      {{"automation", "t", "volume", "env.json"},
       R"({"action":"automation","automation_file":"env.json","automation_loop":false,"name":"t","param":"volume"})"},
      {{"automation", "t", "volume", "env.json", "yes"},
       R"({"action":"automation","automation_file":"env.json","automation_loop":true,"name":"t","param":"volume"})"},
      {{"automation", "t", "volume", "env.json", "maybe"},
       R"({"action":"automation","automation_file":"env.json","automation_loop":false,"name":"t","param":"volume"})"},
      {{"automation-off", "t", "volume"}, R"({"action":"automation_off","name":"t","param":"volume"})"},
      {{"repeat-delay", "t", "2"}, R"({"action":"repeat_delay","name":"t","repeat_delay":2.0})"},
      {{"repeat-delay", "t", ""}, R"({"action":"repeat_delay","name":"t","repeat_delay":0.0})"},
      {{"repeat-delay", "t", "x"}, R"({"error":"Expected number for 'x'"})"},
  });
  for (int i = 0; i < 20; ++i) {
    // This request carries both the drawn number and the range text it came from.
    json r = request_of({"repeat-delay", "t", "1,3"});
    EXPECT_EQ(r["repeat_delay_expr"], "1,3");
    EXPECT_GE(r["repeat_delay"].get<double>(), 1.0);
    EXPECT_LE(r["repeat_delay"].get<double>(), 3.0);
    // The range "-1,0" must be taken as a value although it starts with a dash.
    json l = request_of({"lfo", "t", "v", "s", "1", "-1,0", "1"});
    EXPECT_GE(l["min"].get<double>(), -1.0);
    EXPECT_LE(l["min"].get<double>(), 0.0);
    // Seven members are the full fixed set, so no range text for min is sent along.
    EXPECT_EQ(l.size(), 7u);
  }
}

}  // namespace
}  // namespace velmora::cli

// Every key the client sends names a field of the engine's request record,
// with the JSON type the engine reads for that field. The engine's field
// table is included as data only: the two programs share nothing else.
#include <set>

#include <gtest/gtest.h>

#include "engine/protocol/command.hpp"
#include "payload_support.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::request_of;
using testing::shown;

// Searches the engine's key table from the front and returns the kind stored at the same index, so
// the two tables must list their fields in the same order. The match is exact. An unknown key
// gives nullopt, which the first test below reports as a field the engine does not have.
std::optional<CommandFieldKind> field_kind(const std::string& key) {
  for (std::size_t i = 0; i < kCommandFieldCount; ++i)
    if (kCommandFieldKeys[i] == key) return kCommandFieldKinds[i];
  return std::nullopt;
}

// nlohmann stores a non-negative number parsed from text as unsigned, but a value assigned from a
// signed int stays signed even when it is 5, so both forms have to pass. The unsigned test comes
// first because reading a value above the int64 range as signed would turn it negative. A float
// such as 2.0 is refused although it is whole.
bool unsigned_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Whether the engine's reader takes `v` for a field of `kind` (null is an
// absent field for every kind but the required text).
bool fits(CommandFieldKind kind, const json& v) {
  using K = CommandFieldKind;
  // Null has to be settled before the switch, because every type test there would refuse it. A NaN
  // or infinite number is one source of nulls, since it is written to JSON as null.
  if (v.is_null()) return kind != K::req_text;
  switch (kind) {
    // The two text kinds differ only in the null rule above. Both want a string, and an empty one
    // passes.
    case K::req_text:
    case K::text: return v.is_string();
    case K::flag: return v.is_boolean();
    // Whole numbers pass too, so 2 and 2.0 both suit a float field. Range and precision are not
    // checked.
    case K::f32: return v.is_number();
    // The type test must come first: get<std::uint64_t>() would cut 2.5 down to 2 and let it
    // through the range test. With this order 255 fits, while 256, -1 and 2.5 do not.
    case K::u8: return unsigned_integer(v) && v.get<std::uint64_t>() <= 255;
    case K::u16: return unsigned_integer(v) && v.get<std::uint64_t>() <= 65535;
    case K::u32: return unsigned_integer(v) && v.get<std::uint64_t>() <= 4294967295u;
    // No upper bound is needed, because a json integer cannot hold more than std::uint64_t does.
    // usize is treated as 64 bits wide here.
    case K::u64:
    case K::usize: return unsigned_integer(v);
    case K::text_list:
      // Without this test a plain string would pass as a list, because iterating a json scalar
      // visits the scalar itself as a single element.
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      // An empty array also ends up here and counts as a valid text list.
      return true;
    // Only the container is checked. The items of loops and plays are looked into separately by
    // the test below.
    case K::value_list: return v.is_array();
    // The values inside the map are not looked at, so a non-number in it would go unnoticed here.
    case K::f32_map: return v.is_object();
  }
  // Each case above returns, so this is reached just for a kind the switch does not list. Refusing
  // it makes a newly added kind fail the test as soon as a sent field uses it.
  return false;
}

// One line per subcommand (nested ones included) with every option given,
// so that every key a builder can send appears at least once.
const std::vector<std::vector<std::string>> kFullLines = {
    {"play",
     "a",
     "f",
     "0.5",
     "0",
     "-1,1",
     "0",
     "2",
     "1,2",
     "0.5",
     "1",
     "2",
     "yes",
     "--replace",
     "--randomize",
     "--lfo-preset",
     "l",
     "--automation-preset",
     "a",
     "--effect-preset",
     "e",
     "--stretch",
     "1",
     "--formant",
     "1",
     "--stop-on-invalid",
     "--priority",
     "high",
     "--load-timeout-ms",
     "100",
     "--stream"},
    {"loop", "a", "f", "0.2,0.4", "0,1", "0", "-1,1", "", "", "", "", "", "", "--replace-on-end", "--allow-invalid"},
    {"background", "a", "music/", "--no-stream"},
    {"loops", "[a:f:0.5,1:0,1:0,1:0,1:1:2:1,2:0:1:2:rev]", "--effect-preset", "e", "--stop-on-invalid", "-r"},
    {"plays", "[a:f][b:g]", "--allow-invalid"},
    {"multi", R"([{"name":"a","file":"f","volume":0.5}])", "-r"},
    {"layer",
     "b",
     "p",
     "1",
     "0",
     "0",
     "0,1",
     "2",
     "1,2",
     "0",
     "0",
     "1",
     "on",
     "--lfo-preset",
     "l",
     "--automation-preset",
     "a",
     "--effect-preset",
     "e",
     "--stretch",
     "1",
     "--formant",
     "0",
     "--stop-on-invalid",
     "--priority",
     "1",
     "--load-timeout-ms",
     "5",
     "--stream"},
    {"rapid",
     "b",
     "p",
     "0.1,0.2",
     "0.5,1",
     "0,1",
     "-1,1",
     "0,2",
     "5",
     "0",
     "0",
     "1",
     "yes",
     "--replace",
     "--replace-fill",
     "fill",
     "-r",
     "--lfo-preset",
     "l",
     "--automation-preset",
     "a",
     "--effect-preset",
     "e",
     "--stretch",
     "1",
     "--formant",
     "1",
     "--allow-invalid",
     "--min-db",
     "-40",
     "--rearm-db",
     "-30",
     "--hold-ms",
     "10",
     "--retie-on-recover",
     "yes",
     "--recover",
     "resume",
     "--tie-fade-ms",
     "5",
     "--cascade",
     "no",
     "--stop-on-mute",
     "1",
     "--target-gain",
     "0.5",
     "--recover-curve",
     "linear",
     "--gate-scheduler-only",
     "0",
     "--linger-ms",
     "3",
     "--parents",
     "a,b",
     "--parent-logic",
     "any",
     "--priority",
     "p",
     "--load-timeout-ms",
     "9",
     "--no-stream"},
    {"rapid", "b", "p", "0.1", "1", "0", "0", "0", "bed"},
    {"music",
     "m",
     "i",
     "mn",
     "o",
     "0.5,1",
     "0,1",
     "-1,1",
     "0,1",
     "60",
     "no",
     "yes",
     "--replace",
     "-r",
     "--lfo-preset",
     "l",
     "--automation-preset",
     "a",
     "--effect-preset",
     "e",
     "--stretch",
     "1",
     "--formant",
     "1",
     "--stop-on-invalid",
     "--priority",
     "p",
     "--load-timeout-ms",
     "1",
     "--stream"},
    {"midi",
     "s",
     "m",
     "f",
     "0.5",
     "0",
     "0",
     "2",
     "30",
     "yes",
     "9",
     "0.5",
     "100",
     "120",
     "2",
     "off",
     "0.5",
     "0.5",
     "0.5",
     "x.wav",
     "--replace",
     "--randomize",
     "--lfo-preset",
     "l",
     "--automation-preset",
     "a",
     "--effect-preset",
     "e",
     "--stretch",
     "1",
     "--formant",
     "1",
     "--allow-invalid",
     "--priority",
     "p",
     "--load-timeout-ms",
     "1",
     "--stream"},
    {"stop", "drums", "2", "--soft"},
    {"stop-object", "o", "opt", "1", "--soft"},
    {"crossfade",
     "a",
     "b",
     "c",
     "2",
     "1",
     "0",
     "0",
     "no",
     "1",
     "2",
     "3",
     "yes",
     "-f",
     "--to-object",
     "o",
     "--to-option",
     "x",
     "--from-object",
     "p",
     "--from-option",
     "y",
     "--priority",
     "p",
     "--load-timeout-ms",
     "1",
     "--stream",
     "--effect-preset",
     "e"},
    {"pause"},
    {"resume"},
    {"timeresume"},
    {"list"},
    {"effect", "t", "reverb"},
    {"effect-off"},
    {"vst3-params", "t"},
    {"vst3-set", "t", "-p", "p", "-v", "0.5"},
    {"vst3-get", "t", "-p", "p"},
    {"bus-effect", "b", "reverb"},
    {"bus-effect-clear", "b"},
    {"bus-gain", "b", "0.5"},
    {"bus-route", "t", "b"},
    {"bus-parent", "b", "p"},
    {"bus-tap", "b", "f", "--frames", "480"},
    {"sidechain-send", "t", "b"},
    {"duck", "t", "b", "--threshold", "0.1", "--ratio", "2", "--attack-ms", "5", "--release-ms", "5", "--min-gain",
     "0.5"},
    {"duck-off"},
    {"tie", "a", "b", "-40", "-30", "10", "yes", "resume", "5", "no", "1", "0.5", "linear", "0", "3", "a,b", "any"},
    {"tie-default-recover", "resume"},
    {"untie"},
    {"ties"},
    {"lfo", "t", "volume", "sine", "1", "0", "1"},
    {"lfo-off", "t", "volume"},
    {"tremolo", "t", "0.5", "4"},
    {"tremolo-off"},
    {"automation", "t", "volume", "f", "yes"},
    {"automation-off", "t", "volume"},
    {"pan", "t", "0.5", "1"},
    {"pitch", "t", "2", "1"},
    {"scene", "start", "s", "--file", "f"},
    {"scene", "stop", "s"},
    {"scene", "list"},
    {"scene", "reload", "s"},
    {"object", "lamp", "--option", "on", "--name-override", "n"},
    {"object", "lamp.json"},
    {"load-object", "o.json", "--name", "n"},
    {"volume", "t", "0.5"},
    {"volume-all", "0.5"},
    {"speech-volume", "0.5"},
    {"repeat-delay", "t", "1,2"},
    {"listener", "1", "2", "3", "--yaw", "1", "--pitch", "2"},
    {"spatial", "t", "--mode", "hrtf", "--air", "1", "--occlusion", "1", "--x", "1", "--y", "1", "--z", "1"},
    {"occlusion", "zone", "z"},
    {"occlusion", "clear"},
    {"occlusion", "list"},
    {"hrir", "h", "--file", "f"},
    {"hrir-list"},
    {"cache", "pin", "f"},
    {"cache", "unpin", "f"},
    {"cache", "clear"},
    {"cache", "cleanup"},
    {"cache", "list"},
    {"warm-cache", "p", "5"},
    {"render", "o", R"([{"file":"a"}])", "--stems", "s", "--lufs", "-14", "--bit-depth", "24"},
    {"render-mix", "o", "[]"},
    {"debug-on"},
    {"debug-off"},
    {"error-log-on", "p"},
    {"error-log-off"},
    {"load-bank", "b"},
    {"reload-bank", "b"},
    {"unload-bank", "b"},
    {"banks"},
    {"dump-bank-paths", "o"},
    {"gain-manifest", "p", "o", "-16"},
    {"apply-gain-manifest", "m"},
    {"preset-morph", "p", "2"},
    {"save-preset", "p"},
    {"load-preset", "p"},
    {"load-preset-tracks", "p", "t"},
    {"tempo", "120"},
    {"transport", "start"},
    {"transport", "stop"},
    {"transport", "set", "1"},
    {"transport", "status"},
    {"transport", "beats", "3", "4"},
    {"pos", "t", "1", "2", "--y", "3"},
    {"analyze", "p", "5"},
    {"analyze-loudness", "p", "5"},
    {"spotify", "volume", "--volume", "50"},
    {"cache-pin", "f"},
    {"cache-unpin", "f"},
    {"cache-clear"},
    {"cache-cleanup"},
    {"cache-list"},
    {"status"},
    {"meters"},
    {"input-start", "r", "o", "1", "dev", "0.5", "256", "--format", "f32"},
    {"input-stop"},
    {"input-list"},
    {"input-devices"},
    {"occlusion-zone", "z"},
    {"occlusion-clear"},
    {"occlusion-list"},
    {"transport-start"},
    {"transport-stop"},
    {"transport-set", "1"},
    {"transport-status"},
    {"transport-beats", "3", "4"},
    {"soundfont-load", "f"},
    {"soundfonts"},
    {"unload-soundfont", "f"},
    {"script", "s"},
    {"speak", "c", "t", "--voice", "v", "--rate", "1", "--interrupt", "--uninterruptible"},
    {"speech-native", "c", "t", "--voice", "v", "--rate", "1", "--interrupt", "--uninterruptible"},
    {"speech-native-stop"},
    {"speech-native-kill"},
    {"speech-native-list"},
    {"speech-list"},
    {"speech-new", "--name", "n", "--voice", "v", "--rate", "1"},
    {"speech-set", "c", "--voice", "v", "--rate", "1"},
    {"speech-native-set", "c", "--voice", "v", "--rate", "1"},
    {"speech-voices", "o"},
    {"speech-clear"},
    {"speech-kill"},
    {"nvda", "t", "-i"},
    {"speech-stop"},
    {"send", "status"},
};

// Builds the request for each line of kFullLines, looks its keys up with field_kind and checks the
// values with fits. The two sets gathered on the way feed the coverage checks at the end, which
// keep the lines from falling behind the subcommand table.
TEST(PayloadFields, EveryKeySentIsAnEngineFieldOfTheTypeItReads) {
  std::set<std::string> subcommands_seen, keys_seen;
  for (const auto& words : kFullLines) {
    // A failure inside the loop then prints the command line it came from, which the key alone
    // would not reveal.
    SCOPED_TRACE(shown(words));
    const json request = request_of(words);
    // A refused line comes back as an object holding error or parse_error. Stopping here keeps
    // those keys from being reported as unknown fields. The ASSERT leaves the whole test, so later
    // lines are not tried.
    ASSERT_FALSE(request.contains("error") || request.contains("parse_error")) << request.dump();
    // Just the first word is recorded, so a single scene line counts scene as covered. The nested
    // forms have to be kept complete by hand.
    subcommands_seen.insert(words[0]);
    for (const auto& [key, value] : request.items()) {
      keys_seen.insert(key);
      const auto kind = field_kind(key);
      // This must be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(kind.has_value()) << "no engine field named " << key;
      EXPECT_TRUE(fits(*kind, value)) << key << " = " << value.dump();
    }
    // fits accepts any array for a value list, so the objects inside these two lists need their
    // own pass. Their keys are held to the same field table but are not added to keys_seen.
    for (const char* list : {"loops", "plays"}) {
      // The contains test guards the lookup below, since operator[] on a const json needs the key
      // to exist. render and multi are skipped because their items are JSON typed on the command
      // line, with keys of the user's choosing. render-mix is not skipped, but its line above
      // passes an empty array.
      if (!request.contains(list) || words[0] == "render" || words[0] == "multi") continue;
      for (const auto& item : request[list]) {
        for (const auto& [key, value] : item.items()) {
          const auto kind = field_kind(key);
          ASSERT_TRUE(kind.has_value()) << "batch item key " << key;
          EXPECT_TRUE(fits(*kind, value)) << key << " = " << value.dump();
        }
      }
    }
  }
  // every subcommand that sends a request was exercised
  for (const auto& info : kSubcommands) {
    const std::string name(info.name);
    // These three build no engine request: they yield a notice, an export or an error, so
    // kFullLines has no line for them.
    if (name == "dashboard" || name == "log-to-xlsx" || name == "session") continue;
    EXPECT_TRUE(subcommands_seen.count(name)) << name;
  }
  // A floor on the number of distinct top-level keys, met from 121 upwards. It catches options
  // being dropped from the lines in bulk, which the subcommand check above would not see.
  EXPECT_GT(keys_seen.size(), 120u);
}

TEST(PayloadFields, SendAndEffectPairsKeepTheUsersKeys) {
  // Free pairs are the user's business; the fixed keys beside them still fit.
  const json effect = request_of({"effect", "t", "comp", "ratio=4"});
  EXPECT_TRUE(fits(*field_kind("effect"), effect["effect"]));
  // The text after the equals sign has become a number, as the string "4" would not compare equal
  // to 4. The key sits at the top level beside effect.
  EXPECT_EQ(effect["ratio"], 4);
  const json send = request_of({"send", "play", "name=a", "volume=0.5"});
  // When a free pair does name an engine field, its value must still have the type that field
  // takes.
  EXPECT_TRUE(fits(*field_kind("volume"), send["volume"]));
  EXPECT_TRUE(fits(*field_kind("name"), send["name"]));
}

}  // namespace
}  // namespace velmora::cli

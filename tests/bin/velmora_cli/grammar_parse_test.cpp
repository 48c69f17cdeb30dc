// Parsing subcommand words: hyphen-leading and negative values, option
// placement, flags, lists, nested subcommands and the usage errors.
#include <gtest/gtest.h>

#include "grammar_support.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::outcome_json;
using testing::parse_line;
using testing::parse_line_words;

// Parses and returns the args object (or the error JSON, which then fails
// the comparison with a readable message).
json args_of(const std::vector<std::string>& words) {
  auto o = parse_line_words(words);
  // A successful parse is reduced to the "args" object of its description, the form in which the
  // table below states its expectations.
  if (auto* c = std::get_if<ClientCommand>(&o)) return describe_client_command(*c)["args"];
  // The error JSON lacks the expected keys, so the comparison fails and prints the error instead
  // of throwing on the wrong variant alternative.
  return outcome_json(o);
}

struct ValueCase {
  std::vector<std::string> words;
  // Expected values of some argument ids (null: absent); other ids unchecked.
  const char* expect;
};

TEST(GrammarParse, ValuesReachTheirArguments) {
  // A word goes to the first open positional unless it names an option. So "-r" after three words
  // of midi becomes the volume, as midi gives randomize no short name, while the same "-r" sets
  // randomize for rapid. A list takes the words that are left, "-3" and "--x" included. After "--"
  // the next word is a value even with a hyphen in front. Texts are not checked for meaning here:
  // "lots" is accepted as a limit. The timeout is the exception and reaches up to
  // 18446744073709551615, the largest 64-bit value.
  const std::vector<ValueCase> cases = {
      // negative numbers and hyphen words fill open positionals
      {{"volume-all", "-6"}, R"({"volume":"-6"})"},
      {{"speech-volume", "-0.5"}, R"({"volume":"-0.5"})"},
      {{"layer", "b", "p", "-0.5"}, R"({"volume":"-0.5","fadein":null})"},
      {{"layer", "b", "p", "1", "0"}, R"({"volume":"1","fadein":"0","pan":null})"},
      {{"play", "a", "f", "1", "-1", "-0.25"}, R"({"volume":"1","fadein":"-1","pan":"-0.25"})"},
      {{"tie", "pad", "lead", "-40", "-30"}, R"({"name":"pad","to":"lead","min_db":"-40","rearm_db":"-30"})"},
      {{"tie", "a", "b", "--foo"}, R"({"min_db":"--foo"})"},
      {{"lfo", "t", "v", "sine", "1", "-1", "1"}, R"({"min":"-1","max":"1"})"},
      {{"transport-set", "-3"}, R"({"seconds":"-3"})"},
      {{"input-start", "r", "t.wav", "1", "dev", "-0.5"}, R"({"monitor_gain":"-0.5"})"},
      {{"rapid", "boom", "sfx/boom*.wav", "0.25", "-0.5"}, R"({"interval":"0.25","volume":"-0.5"})"},
      {{"midi", "s", "s.mid", "p.sf2", "1", "0", "0", "-12"}, R"({"transpose":"-12","duration":null})"},
      {{"crossfade", "a", "b", "c", "2", "0.5"}, R"({"duration":"2","volume":"0.5","pan":null})"},
      {{"crossfade", "a", "b", "c", "2", "1", "-0.5"}, R"({"pan":"-0.5"})"},
      // options take any next word, also one that begins with a hyphen
      {{"vst3-set", "t", "-p", "gain", "--value=-1"}, R"({"param":"gain","value":"-1"})"},
      {{"vst3-set", "t", "--param=gain", "-v", "-1"}, R"({"param":"gain","value":"-1"})"},
      {{"vst3-set", "-p", "x", "-v2", "t"}, R"({"name":"t","param":"x","value":"2"})"},
      {{"duck", "t", "b", "--threshold", "-0.2"}, R"({"threshold":"-0.2","ratio":null})"},
      {{"duck", "t", "b", "--attack-ms", "5"}, R"({"attack_ms":"5","release_ms":null})"},
      {{"rapid", "b", "p", "0.1", "--min-db", "-40", "--parents", "a, b"}, R"({"min_db":"-40","parents":"a, b"})"},
      {{"pos", "door", "1", "2", "--y", "-3"}, R"({"x":"1","z":"2","y":"-3"})"},
      {{"pos", "--y", "5", "door", "1", "2"}, R"({"x":"1","z":"2","y":"5"})"},
      {{"speech-set", "ch", "--rate", "-2"}, R"({"rate":"-2","voice":null})"},
      {{"speak", "ch", "hi", "--voice", "-x-"}, R"({"voice":"-x-"})"},
      // option placement before, between and after positionals
      {{"layer", "--stretch", "2", "b", "p"}, R"({"base_name":"b","pattern":"p","stretch":"2"})"},
      {{"stop", "--soft", "drums", "2"}, R"({"name":"drums","fadeout":"2","soft":true})"},
      {{"stop", "drums", "--soft", "2"}, R"({"name":"drums","fadeout":"2","soft":true})"},
      {{"stop", "--soft"}, R"({"name":"all","fadeout":null,"soft":true})"},
      {{"bus-tap", "--frames", "4800", "b", "f"}, R"({"bus":"b","file":"f","frames":"4800"})"},
      {{"spotify", "volume", "--volume", "40"}, R"({"verb":"volume","volume":"40"})"},
      {{"spotify", "--volume", "40", "volume"}, R"({"verb":"volume","volume":"40"})"},
      {{"input-start", "r", "t", "5", "dev", "0.5", "--format", "f32", "256"},
       R"({"duration":"5","device":"dev","monitor_gain":"0.5","format":"f32","buffer":"256"})"},
      {{"rapid", "b", "p", "0.1", "1", "0", "0", "0", "5", "--duration-track", "x", "2"},
       R"({"duration":"5","duration_track":"x","start_at":"2"})"},
      {{"midi", "s", "a", "b", "--effect-preset", "x", "0.5"}, R"({"effect_preset":"x","volume":"0.5"})"},
      // flags, short names and hidden long names
      {{"multi", "-r", "[]"}, R"({"randomize":true})"},
      {{"multi", "[]", "--randomize"}, R"({"randomize":true})"},
      {{"play", "a", "f", "--repick"}, R"({"replace_on_end":true,"replace":false})"},
      {{"play", "a", "f", "-r"}, R"({"randomize":true})"},
      {{"loops", "x", "-r"}, R"({"randomize":true})"},
      {{"music", "m", "i", "x", "-r"}, R"({"randomize":true})"},
      {{"midi", "s", "a", "b", "-r"}, R"({"volume":"-r","randomize":false})"},
      {{"rapid", "b", "p", "0.1", "-r"}, R"({"randomize":true})"},
      {{"crossfade", "a", "b", "c", "-f"}, R"({"force":true})"},
      {{"crossfade", "-f", "a", "b", "c"}, R"({"force":true,"to_file":"c"})"},
      {{"nvda", "-i", "hi"}, R"({"text":"hi","interrupt":true})"},
      {{"nvda", "hi", "--interrupt"}, R"({"text":"hi","interrupt":true})"},
      {{"play", "a", "f", "--stream", "--no-stream"}, R"({"stream":true,"no_stream":true})"},
      {{"play", "a", "f", "--load-timeout-ms", "250"}, R"({"load_timeout_ms":250})"},
      {{"play", "a", "f", "--load-timeout-ms=+7"}, R"({"load_timeout_ms":7})"},
      {{"play", "a", "f", "--load-timeout-ms", "18446744073709551615"}, R"({"load_timeout_ms":18446744073709551615})"},
      {{"music", "m", "i", "x", "--priority", "high"}, R"({"priority":"high"})"},
      {{"render", "o", "[]", "--normalize"}, R"({"normalize":true})"},
      // lists
      {{"effect", "t", "reverb", "a=1,2", "b", "c"}, R"({"params":["a=1,2","b","c"]})"},
      {{"effect", "t", "e", "a=1", "-3", "--x"}, R"({"params":["a=1","-3","--x"]})"},
      {{"bus-effect", "b", "e", "x=1", "y=2", "z"}, R"({"params":["x=1","y=2","z"]})"},
      {{"send", "play", "name=a", "volume=0.5", "x"}, R"({"action":"play","kv":["name=a","volume=0.5","x"]})"},
      // explicit empty values and the rest
      {{"layer", "b", "p", ""}, R"({"volume":""})"},
      {{"music", "m", "", "x", ""}, R"({"intro":"","outro":""})"},
      {{"tie", "a", "b", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "x,y,z"},
       R"({"parents":"x,y,z","parent_logic":null})"},
      {{"automation", "t", "v", "f", "whatever"}, R"({"loop_flag":"whatever"})"},
      {{"warm-cache", "p", "lots"}, R"({"limit":"lots"})"},
      {{"analyze", "p", "five"}, R"({"pattern":"p","limit":"five"})"},
      {{"debug-on", "/tmp/x.log"}, R"({"path":"/tmp/x.log"})"},
      {{"speech-native", "ch", "hi"}, R"({"name":"ch","text":"hi"})"},
      {{"speech-new", "--name", "n", "--rate", "fast"}, R"({"name":"n","rate":"fast","voice":null})"},
      {{"object", "lamp", "--option", "on", "--name-override", "desk"}, R"({"option":"on","name_override":"desk"})"},
      {{"load-object", "o.json", "--name", "n"}, R"({"name":"n"})"},
      {{"spatial", "t", "--x", "1", "--y", "-2", "--mode", "hrtf"}, R"({"x":"1","y":"-2","mode":"hrtf","z":null})"},
      {{"listener", "1", "2", "3", "--yaw", "-90"}, R"({"yaw":"-90","pitch":null})"},
      {{"hrir", "h", "--file", "f.bin"}, R"({"file":"f.bin"})"},
      {{"dashboard", "--refresh", "2"}, R"({"refresh":"2"})"},
      {{"session", "--file", "cmds.txt"}, R"({"file":"cmds.txt"})"},
      {{"session", "--file=cmds.txt"}, R"({"file":"cmds.txt"})"},
      {{"play", "a", "f", "--", "-1"}, R"({"volume":"-1"})"},
      // nested subcommands and the aliases of the parents
      {{"scene", "start", "intro", "--file", "scenes/intro.json"},
       R"({"start":{"name":"intro","file":"scenes/intro.json"}})"},
      {{"scene", "reload", "intro"}, R"({"reload":{"name":"intro"}})"},
      {{"scene", "stop"}, R"({"stop":{"name":""}})"},
      {{"scene_start", "start", "intro"}, R"({"start":{"name":"intro"}})"},
      {{"scene_stop", "stop", "x"}, R"({"stop":{"name":"x"}})"},
      {{"scenes", "list"}, R"({"list":{}})"},
      {{"scene", "start", "-1"}, R"({"start":{"name":"-1"}})"},
      {{"occlusion_zones", "list"}, R"({"list":{}})"},
      {{"occlusion", "zone", "z.json"}, R"({"zone":{"target":"z.json"}})"},
      {{"cache", "pin", "f"}, R"({"pin":{"file":"f"}})"},
      {{"cache", "unpin", "f"}, R"({"unpin":{"file":"f"}})"},
      {{"transport", "beats"}, R"({"beats":{}})"},
      {{"transport", "beats", "3"}, R"({"beats":{"sig_top":"3"}})"},
      {{"transport", "set", "-2.5"}, R"({"set":{"seconds":"-2.5"}})"},
      {{"transport-beats", "3", "4"}, R"({"sig_top":"3","sig_bottom":"4"})"},
  };
  for (const auto& c : cases) {
    // The trace names the case by its words, each in brackets, because the table rows carry no
    // label of their own.
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    const json got = args_of(c.words);
    const json want = json::parse(c.expect);
    // Walks the expected keys, not the parsed ones, so a row needs to list just the arguments it
    // is about. An argument that was filled by mistake goes unnoticed unless the row names it,
    // with null if it should be absent.
    for (const auto& [key, value] : want.items()) {
      // An argument that was not given is left out of the object altogether, so null in the table
      // means that the key must not exist. An explicit empty word is different: it is present with
      // the value "".
      if (value.is_null())
        EXPECT_FALSE(got.contains(key)) << key << " in " << got.dump();
      else
        EXPECT_EQ(got.value(key, json()), value) << key << " in " << got.dump();
    }
  }
}

TEST(GrammarParse, OptionsOfPlacementGiveEqualResults) {
  // Each group lists spellings that must mean the same. They vary the place of an option, its
  // long, short or hidden name, the value's attachment ("--value=1", "-v 1", "-v1") and the name
  // of the subcommand, where "bgm" stands for "background". The first line of a group is the
  // reference, so a group needs at least two lines to test something.
  const std::vector<std::vector<std::vector<std::string>>> groups = {
      {{"stop", "drums", "2", "--soft"}, {"stop", "--soft", "drums", "2"}, {"stop", "drums", "--soft", "2"}},
      {{"layer", "--stretch", "2", "b", "p"},
       {"layer", "b", "p", "--stretch", "2"},
       {"layer", "b", "--stretch=2", "p"}},
      {{"nvda", "-i", "hi"}, {"nvda", "hi", "--interrupt"}},
      {{"bgm", "a", "f", "1"}, {"background", "a", "f", "1"}},
      {{"object_stop", "o", "x", "2"}, {"stop-object", "o", "x", "2"}},
      {{"crossfade", "a", "b", "c", "-f"}, {"crossfade", "a", "--force", "b", "c"}},
      {{"play", "a", "f", "--repick"}, {"play", "a", "f", "--replace-on-end"}},
      {{"vst3-set", "t", "-p", "x", "-v", "1"},
       {"vst3-set", "t", "--param", "x", "--value=1"},
       {"vst3_param", "t", "-px", "-v1"}},
      {{"input_record", "r", "t"}, {"input_start", "r", "t"}, {"input-start", "r", "t"}},
      {{"unload_banks", "b"}, {"unload_bank", "b"}, {"unload-bank", "b"}},
  };
  for (const auto& g : groups) {
    // If the reference itself is refused there is nothing to compare with, so the assertion ends
    // the test and prints the error.
    const auto first = parse_line_words(g[0]);
    ASSERT_TRUE(std::holds_alternative<ClientCommand>(first)) << outcome_json(first).dump();
    for (std::size_t i = 1; i < g.size(); ++i) {
      const auto other = parse_line_words(g[i]);
      ASSERT_TRUE(std::holds_alternative<ClientCommand>(other)) << outcome_json(other).dump();
      // Compares the complete commands, so a difference in an argument that no spelling mentions
      // shows up too. This makes the check stricter than the value table above, which looks at
      // named arguments alone.
      EXPECT_EQ(std::get<ClientCommand>(other), std::get<ClientCommand>(first)) << outcome_json(other).dump();
    }
  }
}

// Rows pair a line with the kind of its refusal and a piece of the message. The piece is usually
// the offending word in quotes or the missing argument in angle brackets, so the message must
// point at the right word and not just fail.
struct ErrorCase {
  std::vector<std::string> words;
  ParseErrorKind kind;
  const char* fragment;  // part of the rendered text
};

TEST(GrammarParse, UsageErrorsAreReportedWithStatusTwo) {
  using K = ParseErrorKind;
  // Rows that fill every positional find the exact limit: layer takes a, b and ten more words, so
  // '11' is the first refused, and midi's "-r" becomes unknown after 19 words because no
  // positional is left to take it. A flag with "=" is TooManyValues even when the value is empty
  // of meaning. An option at the end of the line is NoValue, but "--file=" has an empty value and
  // is InvalidValue. "scene_start intro" fails because scene_start is another name for scene and
  // still needs a nested subcommand. 18446744073709551616 is one past the 64-bit maximum.
  const std::vector<ErrorCase> cases = {
      {{"soundfont-load"}, K::MissingRequiredArgument, "<PATH>"},
      {{"unload-soundfont"}, K::MissingRequiredArgument, "<PATH>"},
      {{"speech-volume", "0.5", "0.7"}, K::UnknownArgument, "unexpected argument '0.7'"},
      {{"volume-all"}, K::MissingRequiredArgument, "<VOLUME>"},
      {{"layer", "a"}, K::MissingRequiredArgument, "<PATTERN>"},
      {{"layer", "a", "b", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, K::UnknownArgument, "'11'"},
      {{"layer", "a", "b", "--stop-on-invalid=yes"}, K::TooManyValues, "--stop-on-invalid"},
      {{"multi"}, K::MissingRequiredArgument, "<INPUT>"},
      {{"multi", "a", "b"}, K::UnknownArgument, "'b'"},
      {{"multi", "a", "--randomize=1"}, K::TooManyValues, "--randomize"},
      {{"play", "a"}, K::MissingRequiredArgument, "<FILE>"},
      {{"play", "a", "f", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, K::UnknownArgument, "'11'"},
      {{"play", "a", "f", "--load-timeout-ms", "-5"}, K::InvalidValue, "'-5'"},
      {{"play", "a", "f", "--load-timeout-ms", "1.5"}, K::InvalidValue, "'1.5'"},
      {{"play", "a", "f", "--load-timeout-ms="}, K::InvalidValue, "empty"},
      {{"play", "a", "f", "--load-timeout-ms", "18446744073709551616"}, K::InvalidValue, "too large"},
      {{"play", "a", "f", "--load-timeout-ms"}, K::NoValue, "--load-timeout-ms <LOAD_TIMEOUT_MS>"},
      {{"play", "a", "f", "--replace", "--replace"}, K::ArgumentConflict, "--replace"},
      {{"stop", "a", "b", "c"}, K::UnknownArgument, "'c'"},
      {{"stop", "--soft=x"}, K::TooManyValues, "--soft"},
      {{"stop-object"}, K::MissingRequiredArgument, "<NAME>"},
      {{"list", "x"}, K::UnknownArgument, "'x'"},
      {{"effect", "t"}, K::MissingRequiredArgument, "<EFFECT>"},
      {{"vst3-set", "t", "--param", "p"}, K::MissingRequiredArgument, "--value <VALUE>"},
      {{"vst3-get", "t"}, K::MissingRequiredArgument, "--param <PARAM>"},
      {{"vst3-get", "t", "-p", "x", "--value", "1"}, K::UnknownArgument, "--value"},
      {{"vst3-params", "a", "b"}, K::UnknownArgument, "'b'"},
      {{"bus-effect-clear"}, K::MissingRequiredArgument, "<BUS>"},
      {{"bus-gain", "b"}, K::MissingRequiredArgument, "<VOLUME>"},
      {{"bus-parent", "a", "b", "c"}, K::UnknownArgument, "'c'"},
      {{"bus-tap", "b"}, K::MissingRequiredArgument, "<FILE>"},
      {{"duck", "t"}, K::MissingRequiredArgument, "<BUS>"},
      {{"duck", "t", "b", "--attack_ms", "5"}, K::UnknownArgument, "--attack_ms"},
      {{"duck", "t", "b", "--ratio", "1", "--ratio", "2"}, K::ArgumentConflict, "--ratio"},
      {{"duck-off", "a", "b"}, K::UnknownArgument, "'b'"},
      {{"tie", "a"}, K::MissingRequiredArgument, "<TO>"},
      {{"tie", "a", "b", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"},
       K::UnknownArgument,
       "'15'"},
      {{"ties", "x"}, K::UnknownArgument, "'x'"},
      {{"tie-default-recover"}, K::MissingRequiredArgument, "<MODE>"},
      {{"lfo", "a", "b", "c", "d", "e"}, K::MissingRequiredArgument, "<MAX>"},
      {{"lfo", "a", "b", "c", "d", "e", "f", "g"}, K::UnknownArgument, "'g'"},
      {{"lfo-off", "t"}, K::MissingRequiredArgument, "<PARAM>"},
      {{"automation-off", "t"}, K::MissingRequiredArgument, "<PARAM>"},
      {{"automation", "a", "b", "c", "d", "e"}, K::UnknownArgument, "'e'"},
      {{"pan", "t"}, K::MissingRequiredArgument, "<PAN>"},
      {{"pitch", "t"}, K::MissingRequiredArgument, "<SEMITONES>"},
      {{"scene", "list", "x"}, K::UnknownArgument, "'x'"},
      {{"scene", "start"}, K::MissingRequiredArgument, "<NAME>"},
      {{"scene_start", "intro"}, K::InvalidSubcommand, "'intro'"},
      {{"load-object"}, K::MissingRequiredArgument, "<FILE>"},
      {{"volume", "t"}, K::MissingRequiredArgument, "<VOLUME>"},
      {{"repeat-delay", "t"}, K::MissingRequiredArgument, "<REPEAT_DELAY>"},
      {{"listener", "1", "2"}, K::MissingRequiredArgument, "<Z>"},
      {{"occlusion", "zone"}, K::MissingRequiredArgument, "<TARGET>"},
      {{"occlusion", "clear", "x"}, K::UnknownArgument, "'x'"},
      {{"occlusion", "zones"}, K::InvalidSubcommand, "'zones'"},
      {{"hrir"}, K::MissingRequiredArgument, "<NAME>"},
      {{"hrir-list", "x"}, K::UnknownArgument, "'x'"},
      {{"cache", "pin"}, K::MissingRequiredArgument, "<FILE>"},
      {{"cache", "cleanup", "x"}, K::UnknownArgument, "'x'"},
      {{"cache", "bogus"}, K::InvalidSubcommand, "'bogus'"},
      {{"warm-cache", "a", "b", "c"}, K::UnknownArgument, "'c'"},
      {{"debug-on", "a", "b"}, K::UnknownArgument, "'b'"},
      {{"debug-off", "x"}, K::UnknownArgument, "'x'"},
      {{"load-bank"}, K::MissingRequiredArgument, "<PATH>"},
      {{"banks", "x"}, K::UnknownArgument, "'x'"},
      {{"gain-manifest", "a"}, K::MissingRequiredArgument, "<OUT>"},
      {{"gain-manifest", "a", "b", "c", "d"}, K::UnknownArgument, "'d'"},
      {{"apply-gain-manifest"}, K::MissingRequiredArgument, "<PATH>"},
      {{"preset-morph", "a"}, K::MissingRequiredArgument, "<DURATION>"},
      {{"load-preset-tracks", "a"}, K::MissingRequiredArgument, "<PATTERN>"},
      {{"tempo"}, K::MissingRequiredArgument, "<BPM>"},
      {{"tempo", "1", "2"}, K::UnknownArgument, "'2'"},
      {{"transport", "set"}, K::MissingRequiredArgument, "<SECONDS>"},
      {{"transport", "beats", "1", "2", "3"}, K::UnknownArgument, "'3'"},
      {{"transport", "start", "x"}, K::UnknownArgument, "'x'"},
      {{"transport", "bogus"}, K::InvalidSubcommand, "'bogus'"},
      {{"pos", "door", "1", "2", "3"}, K::UnknownArgument, "'3'"},
      {{"pos", "door", "1"}, K::MissingRequiredArgument, "<Z>"},
      {{"pos", "door", "1", "2", "--y"}, K::NoValue, "--y <Y>"},
      {{"analyze"}, K::MissingRequiredArgument, "<PATTERN>"},
      {{"analyze", "a", "b", "c"}, K::UnknownArgument, "'c'"},
      {{"spotify"}, K::MissingRequiredArgument, "<VERB>"},
      {{"spotify", "play", "now"}, K::UnknownArgument, "'now'"},
      {{"cache-pin"}, K::MissingRequiredArgument, "<FILE>"},
      {{"status", "x"}, K::UnknownArgument, "'x'"},
      {{"input-start", "r"}, K::MissingRequiredArgument, "<OUT>"},
      {{"input-start", "a", "b", "c", "d", "e", "f", "g"}, K::UnknownArgument, "'g'"},
      {{"dashboard", "x"}, K::UnknownArgument, "'x'"},
      {{"dashboard", "--refresh"}, K::NoValue, "--refresh <REFRESH>"},
      {{"log-to-xlsx", "a"}, K::MissingRequiredArgument, "<OUT>"},
      {{"occlusion-zone"}, K::MissingRequiredArgument, "<TARGET>"},
      {{"transport-set"}, K::MissingRequiredArgument, "<SECONDS>"},
      {{"transport-set", "1", "2"}, K::UnknownArgument, "'2'"},
      {{"transport-beats", "1", "2", "3"}, K::UnknownArgument, "'3'"},
      {{"script"}, K::MissingRequiredArgument, "<TARGET>"},
      {{"speak", "ch"}, K::MissingRequiredArgument, "<TEXT>"},
      {{"speech-native", "ch"}, K::MissingRequiredArgument, "<TEXT>"},
      {{"speech-voices"}, K::MissingRequiredArgument, "<OUT>"},
      {{"speech-list", "x"}, K::UnknownArgument, "'x'"},
      {{"speech-new", "word"}, K::UnknownArgument, "'word'"},
      {{"speech-set", "a", "b"}, K::UnknownArgument, "'b'"},
      {{"nvda"}, K::MissingRequiredArgument, "<TEXT>"},
      {{"send"}, K::MissingRequiredArgument, "<ACTION>"},
      {{"session", "x"}, K::UnknownArgument, "'x'"},
      {{"session", "--file"}, K::NoValue, "--file <FILE>"},
      {{"session", "--file="}, K::InvalidValue, "--file <FILE>"},
      {{"crossfade", "a", "b"}, K::MissingRequiredArgument, "<TO_FILE>"},
      {{"crossfade", "a", "b", "--to-object", "o"}, K::MissingRequiredArgument, "<TO_FILE>"},
      {{"crossfade", "a", "b", "c", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, K::UnknownArgument, "'10'"},
      {{"crossfade", "a", "b", "c", "--force=1"}, K::TooManyValues, "--force"},
      {{"crossfade", "a", "b", "c", "1", "2", "3", "4", "5", "6", "7", "8", "9", "-f=1"}, K::TooManyValues, "-f"},
      {{"midi", "s", "a"}, K::MissingRequiredArgument, "<SOUNDFONT>"},
      {{"midi", "s", "a",  "b",  "1",  "2",  "3",  "4",  "5",  "6", "7",
        "8",    "9", "10", "11", "12", "13", "14", "15", "16", "-r"},
       K::UnknownArgument,
       "-r"},
      {{"loops", "x", "--priority", "high"}, K::UnknownArgument, "--priority"},
      {{"render", "o"}, K::MissingRequiredArgument, "<PLAYS>"},
      {{"render", "o", "p", "q"}, K::UnknownArgument, "'q'"},
      {{"rapid", "b", "p"}, K::MissingRequiredArgument, "<INTERVAL>"},
      {{"bogus"}, K::InvalidSubcommand, "'bogus'"},
      {{"--quiet", "status"}, K::UnknownArgument, "--quiet"},
      {{"play", "a", "f", std::string("\xff\xfe", 2)}, K::InvalidUtf8, "UTF-8"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    const auto o = parse_line_words(c.words);
    // Stops at the first line that is wrongly accepted and prints the command it became; the
    // std::get below needs the error alternative.
    ASSERT_TRUE(std::holds_alternative<ParseError>(o)) << outcome_json(o).dump();
    const auto& e = std::get<ParseError>(o);
    EXPECT_EQ(e.kind, c.kind) << e.text;
    EXPECT_EQ(e.exit_code(), 2);
    // Usage errors belong on standard error, so that a caller reading standard output does not
    // take the message for a result.
    EXPECT_FALSE(e.to_stdout());
    EXPECT_NE(e.text.find(c.fragment), std::string::npos) << e.text;
    // The usage line must name the client program, although these words were parsed without a
    // program name in front of them.
    EXPECT_NE(e.text.find("Usage: velmora-cli"), std::string::npos) << e.text;
    // The engine's name must not slip into a message meant for someone using the client.
    EXPECT_EQ(e.text.find("velmora_engine"), std::string::npos) << e.text;
  }
}

TEST(GrammarParse, ParentsCalledBareShowTheirHelpAsAnError) {
  // These parents have no action of their own, so the bare word cannot become a command. The list
  // holds aliases beside the main names, because scene_start or scenes without a nested word has
  // to act exactly like scene.
  for (const char* parent : {"scene", "scene_start", "scenes", "occlusion", "occlusion_zones", "cache", "transport"}) {
    SCOPED_TRACE(parent);
    const auto o = parse_line(parent);
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    const auto& e = std::get<ParseError>(o);
    // The kind differs from DisplayHelp although the text is help in both cases. Nobody asked for
    // it here, so the status stays 2 and a script notices the incomplete line.
    EXPECT_EQ(e.kind, ParseErrorKind::HelpOnMissingArguments);
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_NE(e.text.find("Commands:"), std::string::npos);
    EXPECT_EQ(e.text.find("scene_"), std::string::npos);  // no alias in help
  }
}

TEST(GrammarParse, HelpWordAndOptionsGiveHelpAtStatusZero) {
  struct HelpCase {
    std::vector<std::string> words;
    const char* usage;
  };
  // Help is answered before missing arguments are: "tie a --help" lacks its second name and still
  // succeeds. The word "help" works in front of a command, in front of a nested path such as
  // "scene start", and after a parent such as cache. The usage shows [OPTIONS] for play but not
  // for tie, and an alias is shown under its main name, so "bgm --help" speaks of "background".
  const std::vector<HelpCase> cases = {
      {{"play", "--help"}, "Usage: velmora-cli play [OPTIONS] <NAME> <FILE>"},
      {{"play", "-h"}, "Usage: velmora-cli play [OPTIONS] <NAME> <FILE>"},
      {{"tie", "a", "--help"}, "Usage: velmora-cli tie <NAME> <TO>"},
      {{"help", "play"}, "Usage: velmora-cli play"},
      {{"help", "scene", "start"}, "Usage: velmora-cli scene start [OPTIONS] <NAME>"},
      {{"cache", "help"}, "Usage: velmora-cli cache <COMMAND>"},
      {{"help"}, "Usage: velmora-cli <COMMAND>"},
      {{"bgm", "--help"}, "Usage: velmora-cli background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const auto o = parse_line_words(c.words);
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    const auto& e = std::get<ParseError>(o);
    EXPECT_EQ(e.kind, ParseErrorKind::DisplayHelp);
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_TRUE(e.to_stdout());
    // The expected text is searched for as a part, so a row may give just the beginning of a usage
    // line, as "help play" does.
    EXPECT_NE(e.text.find(c.usage), std::string::npos) << e.text;
  }
}

TEST(GrammarParse, HelpOfAnEntryShowsItsArgumentsAndHidesAliases) {
  const auto help_of = [](const std::string& name) {
    // std::get throws if the line gave a command instead of an error, so a help request that is
    // not recognised fails the test at this point.
    return std::get<ParseError>(parse_line_words({name, "--help"})).text;
  };
  const std::string play = help_of("play");
  EXPECT_NE(play.find("Play a track once"), std::string::npos);
  EXPECT_NE(play.find("--replace-on-end"), std::string::npos);
  // --repick is accepted by the parser for the same flag, but as a hidden alias it must stay out
  // of the help text.
  EXPECT_EQ(play.find("repick"), std::string::npos);
  EXPECT_NE(play.find("-r, --randomize"), std::string::npos);
  EXPECT_NE(play.find("--load-timeout-ms <LOAD_TIMEOUT_MS>"), std::string::npos);
  // options in definition order: the presets before the load flags
  EXPECT_LT(play.find("--effect-preset"), play.find("--priority"));
  const std::string cross = help_of("crossfade");
  // The order of the help follows the order of definition. For crossfade, from_option stands
  // before the load flags and effect_preset after them, the reverse of play, where effect_preset
  // comes first. If the option on the left were missing, its position would be the largest
  // possible value and the check would fail.
  EXPECT_LT(cross.find("--from-option"), cross.find("--priority"));
  EXPECT_LT(cross.find("--no-stream"), cross.find("--effect-preset"));
  const std::string multi = help_of("multi");
  EXPECT_NE(multi.find("JSON array of loop definitions"), std::string::npos);
  const std::string stop = help_of("stop");
  // The default is added in brackets behind the description, which is why the text mentions "all"
  // several times. It is the same default that "stop --soft" falls back to.
  EXPECT_NE(stop.find("Track name or \"all\" (defaults to all) [default: all]"), std::string::npos);
  const std::string send = help_of("send");
  EXPECT_NE(send.find("Action name sent as {\"action\": <action>, ...}"), std::string::npos);
  // The dots mark an argument that may be repeated, which is how the list of pairs after the
  // action is shown.
  EXPECT_NE(send.find("[key=value]..."), std::string::npos);
  const std::string speech = help_of("speech-native");
  EXPECT_NE(speech.find("[default: native_speech]"), std::string::npos);
  EXPECT_EQ(speech.find("speak_native"), std::string::npos);
}

TEST(GrammarParse, ExtractionReportsWhatTheParserWouldHaveRefused) {
  // A parse result that no parser checked: no subcommand, an unknown one, a
  // missing required value, a nested name the holder does not know.
  ParseResult none;
  // Calls the extraction step directly on results built by hand. In normal use the parser has
  // already refused such input, so these checks pin down how the step fails when that promise is
  // broken: it returns a RawError with a plain message instead of reading values that do not
  // exist.
  auto r1 = extract_client_command(none);
  ASSERT_TRUE(std::holds_alternative<RawError>(r1));
  EXPECT_EQ(std::get<RawError>(r1).message, "a subcommand is required but one was not provided");

  ParseResult unknown;
  // A result owns the result of its subcommand through a unique_ptr. The outer object stands for
  // the program, the inner one for the subcommand with its name and values.
  unknown.sub = std::make_unique<ParseResult>();
  unknown.sub->name = "zones";
  auto r2 = extract_client_command(unknown);
  // "zones" is no top-level subcommand, and the message repeats the name it was given.
  EXPECT_EQ(std::get<RawError>(r2).message, "the subcommand 'zones' wasn't recognized");

  ParseResult play;
  play.sub = std::make_unique<ParseResult>();
  play.sub->name = "play";
  // Values are stored as a list of texts per argument id. Here file is present and name is not, so
  // the message must report name, the one that is missing.
  play.sub->values["file"] = {"f"};
  auto r3 = extract_client_command(play);
  EXPECT_EQ(std::get<RawError>(r3).message, "the following required argument was not provided: name");

  ParseResult flags;
  flags.sub = std::make_unique<ParseResult>();
  flags.sub->name = "stop";
  flags.sub->values["name"] = {"x"};
  auto r4 = extract_client_command(flags);
  // A flag needs an entry as well: its absence is not read as false but reported like any other
  // missing value. A parser that stopped storing entries for unused flags would therefore break
  // every plain "stop".
  EXPECT_EQ(std::get<RawError>(r4).message, "the following required argument was not provided: soft");

  ParseResult occ;
  occ.sub = std::make_unique<ParseResult>();
  occ.sub->name = "occlusion";
  // One level deeper, the chain is program, occlusion, nested name. The nested name is checked by
  // occlusion itself, and the message has the same wording as for an unknown top-level name.
  occ.sub->sub = std::make_unique<ParseResult>();
  occ.sub->sub->name = "zones";
  auto r5 = extract_client_command(occ);
  EXPECT_EQ(std::get<RawError>(r5).message, "the subcommand 'zones' wasn't recognized");

  ParseResult zone;
  zone.sub = std::make_unique<ParseResult>();
  zone.sub->name = "occlusion";
  zone.sub->sub = std::make_unique<ParseResult>();
  zone.sub->sub->name = "zone";
  auto r6 = extract_client_command(zone);
  // The nested name is valid this time, so extraction gets as far as its arguments and reports the
  // missing target by its id, not by the "<TARGET>" form used in usage errors.
  EXPECT_EQ(std::get<RawError>(r6).message, "the following required argument was not provided: target");

  ParseResult bare;
  bare.sub = std::make_unique<ParseResult>();
  bare.sub->name = "transport";
  auto r7 = extract_client_command(bare);
  // A parent without a nested result is MissingSubcommand at this level. Through the parser the
  // same bare "transport" ends earlier, as HelpOnMissingArguments, because the parser can show the
  // help.
  EXPECT_EQ(std::get<RawError>(r7).kind, ParseErrorKind::MissingSubcommand);
}

}  // namespace
}  // namespace velmora::cli

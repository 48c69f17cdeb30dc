// The subcommand table: its shape, every entry parsed with its defaults, and
// every hidden alias selecting its entry.
#include <set>

#include <gtest/gtest.h>

#include "bin/velmora_cli/cli_parser.hpp"
#include "grammar_support.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::outcome_json;
using testing::parse_line;

// The subcommand table is checked from three sides: the CommandDef tree that define_subcommands
// builds, the raw kSubcommands rows, and the commands that parse_line returns. entry_cases
// supplies one line per table row, in table order, and both the defaults test and the alias test
// walk it with the same index as kSubcommands. Adding, removing or moving an entry therefore means
// changing the rows at the same place, along with the fixed totals in several tests. Those totals
// also catch a loop that skipped entries and so passed without checking them.
TEST(GrammarTable, HoldsTheEntriesInOrderWithNestedCounts) {
  // The existing subcommand shows that filling appends: it stays at index 0 and the table starts
  // at index 1. So 122 is one plus 121 entries, and kSubcommands[i] is matched with subcommands[i
  // + 1].
  CommandDef base = CommandDef::named("base");
  base.subcommands.push_back(CommandDef::named("existing"));
  CommandDef cmd = define_subcommands(std::move(base));
  ASSERT_EQ(cmd.subcommands.size(), 122u);
  EXPECT_EQ(cmd.subcommands.front().name, "existing");
  EXPECT_EQ(cmd.subcommands[1].name, "play");
  EXPECT_EQ(cmd.subcommands.back().name, "session");
  for (std::size_t i = 0; i < kSubcommandCount; ++i) EXPECT_EQ(cmd.subcommands[i + 1].name, kSubcommands[i].name);

  // Keyed by the parent entry, with the children in their expected order, since the name vectors
  // are compared element by element. The lists hold 4, 3, 5 and 5 names, which gives the total of
  // 17 at the end.
  const std::map<std::string, std::vector<std::string>> nested = {
      {"scene", {"start", "stop", "list", "reload"}},
      {"occlusion", {"zone", "clear", "list"}},
      {"cache", {"pin", "unpin", "clear", "cleanup", "list"}},
      {"transport", {"start", "stop", "set", "status", "beats"}},
  };
  std::size_t nested_total = 0;
  for (const auto& e : cmd.subcommands) {
    auto it = nested.find(e.name);
    if (it == nested.end()) {
      EXPECT_TRUE(e.subcommands.empty()) << e.name;
      EXPECT_FALSE(e.subcommand_required) << e.name;
      EXPECT_FALSE(e.help_when_empty) << e.name;
      continue;
    }
    std::vector<std::string> names;
    for (const auto& n : e.subcommands) {
      names.push_back(n.name);
      EXPECT_TRUE(n.about.empty());
      EXPECT_TRUE(n.aliases.empty());
    }
    EXPECT_EQ(names, it->second);
    EXPECT_TRUE(e.subcommand_required);
    EXPECT_TRUE(e.help_when_empty);
    nested_total += names.size();
  }
  // A parent that vanished from the table would never be looked up in the loop above; without
  // cache, say, the sum would be 12.
  EXPECT_EQ(nested_total, 17u);
}

// define_subcommands sets both hyphen flags on the command it fills, but among the direct
// subcommands only rapid has them. The other entries get them from
// allow_negative_values_everywhere, which must also reach the nested level, such as the children
// of scene.
TEST(GrammarTable, HyphenSettingsGoToTheFilledCommandAndRapidOnly) {
  CommandDef cmd = define_subcommands(CommandDef::named("base"));
  EXPECT_TRUE(cmd.allow_hyphen_values);
  EXPECT_TRUE(cmd.allow_negative_numbers);
  for (const auto& e : cmd.subcommands) {
    const bool rapid = e.name == "rapid";
    EXPECT_EQ(e.allow_hyphen_values, rapid) << e.name;
    EXPECT_EQ(e.allow_negative_numbers, rapid) << e.name;
  }
  // cmd is moved from here, so the checks of the plain table have to come first.
  CommandDef all = allow_negative_values_everywhere(std::move(cmd));
  for (const auto& e : all.subcommands) {
    EXPECT_TRUE(e.allow_hyphen_values && e.allow_negative_numbers) << e.name;
    for (const auto& n : e.subcommands) EXPECT_TRUE(n.allow_hyphen_values && n.allow_negative_numbers);
  }
}

// Ties an argument's value name and long name to its id, so an argument added in another style
// fails here. An id stop_on_invalid, for instance, must have the value name STOP_ON_INVALID and,
// unless it is positional, the long name stop-on-invalid.
TEST(GrammarTable, EveryEntryHasAnAboutAndTheInlineConventions) {
  CommandDef cmd = define_subcommands(CommandDef::named("base"));
  std::size_t aliases = 0;
  for (const auto& e : cmd.subcommands) {
    EXPECT_FALSE(e.about.empty()) << e.name;
    aliases += e.aliases.size();
    for (const auto& a : e.args) {
      // List arguments show key=value whatever their id, and the continue skips the remaining
      // checks for them too.
      if (a.kind == ArgKind::TextList) {
        EXPECT_EQ(a.value_name, "key=value");
        continue;
      }
      std::string upper = a.id;
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF, and a plain char may be negative.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(a.value_name, upper) << e.name << " " << a.id;
      if (!a.positional()) {
        std::string hyph = a.id;
        for (auto& c : hyph)
          if (c == '_') c = '-';
        EXPECT_EQ(a.long_name, hyph) << e.name << " " << a.id;
      }
      if (a.kind == ArgKind::Flag) {
        EXPECT_FALSE(a.required);
      }
      // A default only takes effect when the argument is left out, which a required one cannot be.
      if (a.default_value) {
        EXPECT_FALSE(a.required);
      }
    }
  }
  // Summed over the built commands; the alias test reaches the same 78 by splitting the raw
  // kSubcommands strings, so an alias lost on either side shows up.
  EXPECT_EQ(aliases, 78u);
}

TEST(GrammarTable, UnderscoreAliasesFollowTheRuleWithItsTenExceptions) {
  // Hyphenated names that do not list their own underscore spelling as an alias. The set works in
  // both directions: an entry named here fails if it gains that alias, and one not named fails if
  // it lacks it.
  const std::set<std::string> without = {"stop-object",      "effect-off",   "vst3-params",      "vst3-set",
                                         "vst3-get",         "load-object",  "analyze-loudness", "soundfont-load",
                                         "unload-soundfont", "speech-native"};
  std::size_t hyphenated = 0, with_underscore = 0;
  for (const auto& info : kSubcommands) {
    std::string name(info.name);
    if (name.find('-') == std::string::npos) continue;
    ++hyphenated;
    std::string under = name;
    for (auto& c : under)
      if (c == '-') c = '_';
    const std::string aliases(info.aliases);
    // Bars around both the list and the name make this a match of a whole alias: bus_gain is
    // sought as |bus_gain|, so a longer alias that merely contains it does not count, and the
    // first and last aliases match like the others.
    const bool has = ("|" + aliases + "|").find("|" + under + "|") != std::string::npos;
    EXPECT_EQ(has, !without.count(name)) << name;
    with_underscore += has;
  }
  // 71 hyphenated names less the 10 exceptions give the 61 checked next.
  EXPECT_EQ(hyphenated, 71u);
  EXPECT_EQ(with_underscore, 61u);
}

// A line to parse, the entry it must select and the JSON text of its expected arguments. args does
// not own its text, so it must point at a literal or at a string that outlives the row.
struct EntryCase {
  std::string line;
  std::string subcommand;
  const char* args;
};

const std::string kPlayFlags =
    R"("replace":false,"replace_on_end":false,"randomize":false,"stop_on_invalid":false,"allow_invalid":false,"stream":false,"no_stream":false)";

// Rows must stay in kSubcommands order because the tests index both with one number. The composed
// text lives in the static keep, which a new call assigns again, so args from an earlier call
// should not be read after a later one.
std::vector<EntryCase> entry_cases() {
  const std::string play = "{\"name\":\"a\",\"file\":\"f.wav\"," + kPlayFlags + "}";
  static std::vector<std::string> keep;  // owns the composed texts
  keep = {play};
  const char* play_args = keep[0].c_str();
  // Where a line leaves an argument out, the expected JSON shows what becomes of it: a default
  // appears as text, a list is empty, and speak without --rate has no rate key at all. Numbers
  // stay text as typed. pos takes x and z first, so "pos door 1 2" leaves y at 0.0. parse_line
  // splits at spaces and knows no quoting, so no single value here may contain a space.
  return {
      {"play a f.wav", "play", play_args},
      {"loop a f.wav", "loop", play_args},
      {"background a f.wav", "background", play_args},
      {"loops [a:b]", "loops", R"({"input":"[a:b]","stop_on_invalid":false,"allow_invalid":false,"randomize":false})"},
      {"plays [a:b]", "plays", R"({"input":"[a:b]","stop_on_invalid":false,"allow_invalid":false,"randomize":false})"},
      {"multi []", "multi", R"({"input":"[]","randomize":false})"},
      {"layer b p", "layer",
       R"({"base_name":"b","pattern":"p","stop_on_invalid":false,"allow_invalid":false,"stream":false,"no_stream":false})"},
      {"rapid b p 0.25", "rapid",
       R"({"base_name":"b","pattern":"p","interval":"0.25","replace":false,"randomize":false,"stop_on_invalid":false,"allow_invalid":false,"stream":false,"no_stream":false})"},
      {"music m i mn", "music",
       R"({"name":"m","intro":"i","main":"mn","outro":"","replace":false,"randomize":false,"stop_on_invalid":false,"allow_invalid":false,"stream":false,"no_stream":false})"},
      {"midi s s.mid p.sf2", "midi",
       R"({"name":"s","midi_file":"s.mid","soundfont":"p.sf2","replace":false,"randomize":false,"stop_on_invalid":false,"allow_invalid":false,"stream":false,"no_stream":false})"},
      {"stop", "stop", R"({"name":"all","soft":false})"},
      {"stop-object o", "stop-object", R"({"name":"o","soft":false})"},
      {"crossfade a b f", "crossfade",
       R"({"from":"a","to":"b","to_file":"f","force":false,"stream":false,"no_stream":false})"},
      {"pause", "pause", R"({"name":"all"})"},
      {"resume", "resume", R"({"name":"all"})"},
      {"timeresume", "timeresume", R"({"name":"all"})"},
      {"list", "list", "{}"},
      {"effect t reverb", "effect", R"({"name":"t","effect":"reverb","params":[]})"},
      {"effect-off", "effect-off", R"({"name":"all"})"},
      {"vst3-params t", "vst3-params", R"({"name":"t"})"},
      {"vst3-set t -p gain -v 0.5", "vst3-set", R"({"name":"t","param":"gain","value":"0.5"})"},
      {"vst3-get t -p gain", "vst3-get", R"({"name":"t","param":"gain"})"},
      {"bus-effect b reverb", "bus-effect", R"({"bus":"b","effect":"reverb","params":[]})"},
      {"bus-effect-clear b", "bus-effect-clear", R"({"bus":"b"})"},
      {"bus-gain b 0.5", "bus-gain", R"({"bus":"b","volume":"0.5"})"},
      {"bus-route t b", "bus-route", R"({"name":"t","bus":"b"})"},
      {"bus-parent b", "bus-parent", R"({"bus":"b"})"},
      {"bus-tap b f.wav", "bus-tap", R"({"bus":"b","file":"f.wav"})"},
      {"sidechain-send t b", "sidechain-send", R"({"name":"t","bus":"b"})"},
      {"duck t b", "duck", R"({"name":"t","bus":"b"})"},
      {"duck-off", "duck-off", R"({"name":"all"})"},
      {"tie a b", "tie", R"({"name":"a","to":"b"})"},
      {"tie-default-recover resume", "tie-default-recover", R"({"mode":"resume"})"},
      {"untie", "untie", R"({"name":"all"})"},
      {"ties", "ties", "{}"},
      {"lfo t volume sine 1 0 1", "lfo",
       R"({"name":"t","param":"volume","shape":"sine","speed":"1","min":"0","max":"1"})"},
      {"lfo-off t volume", "lfo-off", R"({"name":"t","param":"volume"})"},
      {"tremolo t 0.5 4", "tremolo", R"({"name":"t","depth":"0.5","speed":"4"})"},
      {"tremolo-off", "tremolo-off", R"({"name":"all"})"},
      {"automation t volume env.json", "automation", R"({"name":"t","param":"volume","file":"env.json"})"},
      {"automation-off t volume", "automation-off", R"({"name":"t","param":"volume"})"},
      {"pan t -0.5", "pan", R"({"name":"t","pan":"-0.5"})"},
      {"pitch t 2", "pitch", R"({"name":"t","semitones":"2"})"},
      {"scene list", "scene", R"({"list":{}})"},
      {"object lamp", "object", R"({"target":"lamp"})"},
      {"load-object o.json", "load-object", R"({"file":"o.json"})"},
      {"volume t 0.5", "volume", R"({"name":"t","volume":"0.5"})"},
      {"volume-all -6", "volume-all", R"({"volume":"-6"})"},
      {"speech-volume 0.5", "speech-volume", R"({"volume":"0.5"})"},
      {"repeat-delay t 2", "repeat-delay", R"({"name":"t","repeat_delay":"2"})"},
      {"listener 1 2 3", "listener", R"({"x":"1","y":"2","z":"3"})"},
      {"spatial t", "spatial", R"({"name":"t"})"},
      {"occlusion list", "occlusion", R"({"list":{}})"},
      {"hrir default", "hrir", R"({"name":"default"})"},
      {"hrir-list", "hrir-list", "{}"},
      {"cache clear", "cache", R"({"clear":{}})"},
      {"warm-cache *.wav", "warm-cache", R"({"pattern":"*.wav"})"},
      {"render o.wav []", "render", R"({"out":"o.wav","plays":"[]","normalize":true})"},
      {"render-mix o.wav []", "render-mix", R"({"out":"o.wav","plays":"[]","normalize":true})"},
      {"debug-on", "debug-on", "{}"},
      {"debug-off", "debug-off", "{}"},
      {"error-log-on", "error-log-on", "{}"},
      {"error-log-off", "error-log-off", "{}"},
      {"load-bank b.vbank", "load-bank", R"({"path":"b.vbank"})"},
      {"reload-bank b.vbank", "reload-bank", R"({"path":"b.vbank"})"},
      {"unload-bank b.vbank", "unload-bank", R"({"path":"b.vbank"})"},
      {"banks", "banks", "{}"},
      {"dump-bank-paths out.txt", "dump-bank-paths", R"({"path":"out.txt"})"},
      {"gain-manifest *.wav m.json", "gain-manifest", R"({"pattern":"*.wav","out":"m.json"})"},
      {"apply-gain-manifest m.json", "apply-gain-manifest", R"({"path":"m.json"})"},
      {"preset-morph p.json 2", "preset-morph", R"({"file":"p.json","duration":"2"})"},
      {"save-preset p.json", "save-preset", R"({"file":"p.json"})"},
      {"load-preset p.json", "load-preset", R"({"file":"p.json"})"},
      {"load-preset-tracks p.json *.wav", "load-preset-tracks", R"({"file":"p.json","pattern":"*.wav"})"},
      {"tempo 120", "tempo", R"({"bpm":"120"})"},
      {"transport start", "transport", R"({"start":{}})"},
      {"pos door 1 2", "pos", R"({"name":"door","x":"1","z":"2","y":"0.0"})"},
      {"analyze *.wav", "analyze", R"({"pattern":"*.wav"})"},
      {"analyze-loudness *.wav", "analyze-loudness", R"({"pattern":"*.wav"})"},
      {"spotify play", "spotify", R"({"verb":"play"})"},
      {"cache-pin f.wav", "cache-pin", R"({"file":"f.wav"})"},
      {"cache-unpin f.wav", "cache-unpin", R"({"file":"f.wav"})"},
      {"cache-clear", "cache-clear", "{}"},
      {"cache-cleanup", "cache-cleanup", "{}"},
      {"cache-list", "cache-list", "{}"},
      {"status", "status", "{}"},
      {"meters", "meters", "{}"},
      {"input-start rec1 take.wav", "input-start", R"({"name":"rec1","out":"take.wav"})"},
      {"input-stop", "input-stop", R"({"name":"all"})"},
      {"input-list", "input-list", "{}"},
      {"input-devices", "input-devices", "{}"},
      {"dashboard", "dashboard", R"({"refresh":"0.5"})"},
      {"log-to-xlsx log.txt out.xlsx", "log-to-xlsx", R"({"log_path":"log.txt","out":"out.xlsx"})"},
      {"occlusion-zone z.json", "occlusion-zone", R"({"target":"z.json"})"},
      {"occlusion-clear", "occlusion-clear", "{}"},
      {"occlusion-list", "occlusion-list", "{}"},
      {"transport-start", "transport-start", "{}"},
      {"transport-stop", "transport-stop", "{}"},
      {"transport-set 12.5", "transport-set", R"({"seconds":"12.5"})"},
      {"transport-status", "transport-status", "{}"},
      {"transport-beats", "transport-beats", "{}"},
      {"soundfont-load p.sf2", "soundfont-load", R"({"path":"p.sf2"})"},
      {"soundfonts", "soundfonts", "{}"},
      {"unload-soundfont p.sf2", "unload-soundfont", R"({"path":"p.sf2"})"},
      {"script intro", "script", R"({"target":"intro"})"},
      {"speak ch hello", "speak", R"({"name":"ch","text":"hello","interrupt":false,"uninterruptible":false})"},
      {"speech-native ch hello", "speech-native",
       R"({"name":"ch","text":"hello","interrupt":false,"uninterruptible":false})"},
      {"speech-native-stop", "speech-native-stop", R"({"name":"all"})"},
      {"speech-native-kill", "speech-native-kill", R"({"name":"all"})"},
      {"speech-native-list", "speech-native-list", "{}"},
      {"speech-list", "speech-list", "{}"},
      {"speech-new", "speech-new", "{}"},
      {"speech-set ch", "speech-set", R"({"name":"ch"})"},
      {"speech-native-set ch", "speech-native-set", R"({"name":"ch"})"},
      {"speech-voices v.txt", "speech-voices", R"({"out":"v.txt"})"},
      {"speech-clear", "speech-clear", R"({"name":"all"})"},
      {"speech-kill", "speech-kill", R"({"name":"all"})"},
      {"nvda hi", "nvda", R"({"text":"hi","interrupt":false})"},
      {"speech-stop", "speech-stop", R"({"name":"all"})"},
      {"send status", "send", R"({"action":"status","kv":[]})"},
      {"session", "session", "{}"},
  };
}

TEST(GrammarTable, EveryEntryParsesToItsAlternativeWithDefaults) {
  const auto cases = entry_cases();
  ASSERT_EQ(cases.size(), kSubcommandCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.subcommand, kSubcommands[i].name);  // rows follow table order
    auto outcome = parse_line(c.line);
    ASSERT_TRUE(std::holds_alternative<ClientCommand>(outcome)) << outcome_json(outcome).dump();
    const auto& cmd = std::get<ClientCommand>(outcome);
    // The Sub value must map back to the row number, so the enumeration and the table have to
    // share one order.
    EXPECT_EQ(index_of(cmd.sub()), i);
    // Both sides are compared as JSON values, so key order and spacing in args do not matter, but
    // an extra or missing key fails.
    EXPECT_EQ(describe_client_command(cmd), (json{{"subcommand", c.subcommand}, {"args", json::parse(c.args)}}));
  }
}

TEST(GrammarTable, EveryAliasSelectsItsEntryExactlyAsTheName) {
  const auto cases = entry_cases();
  std::size_t checked = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string_view list = kSubcommands[i].aliases;
    while (!list.empty()) {
      const auto bar = list.find('|');
      const std::string alias(list.substr(0, bar));
      // The npos case has to be separate: npos + 1 wraps to 0, and substr(0) would give the same
      // list back without end.
      list = bar == std::string_view::npos ? std::string_view{} : list.substr(bar + 1);
      std::string line = cases[i].line;
      // Swaps only the first word: in "bus-gain b 0.5" the space is at index 8, so the first 8
      // characters become bus_gain. A line of one word, such as pause, has no space and is
      // replaced whole.
      line.replace(0, line.find(' ') == std::string::npos ? line.size() : line.find(' '), alias);
      SCOPED_TRACE(line);
      auto by_alias = parse_line(line);
      auto by_name = parse_line(cases[i].line);
      ASSERT_TRUE(std::holds_alternative<ClientCommand>(by_alias)) << outcome_json(by_alias).dump();
      EXPECT_EQ(std::get<ClientCommand>(by_alias), std::get<ClientCommand>(by_name));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 78u);
}

TEST(GrammarTable, NamesThatAreNoEntryOrAliasAreRefused) {
  // Nine of the ten exceptions from the underscore rule are here in their underscore spelling;
  // stop_object is not in the list. cache_pin_x extends a real alias, cache_pin, so matching the
  // beginning of a word is not enough.
  for (const char* word : {"vst3_params", "load_object", "effect_off", "vst3_set", "vst3_get", "analyze_loudness",
                           "soundfont_load", "unload_soundfont", "speech_native", "list-banks", "cache_pin_x"}) {
    SCOPED_TRACE(word);
    auto o = parse_line(std::string(word) + " x");
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    EXPECT_EQ(std::get<ParseError>(o).kind, ParseErrorKind::InvalidSubcommand);
    EXPECT_EQ(std::get<ParseError>(o).exit_code(), 2);
  }
}

TEST(GrammarTable, SharedRecordsGiveDistinctAlternatives) {
  // Apart from the cache pair, both lines describe their arguments alike, so only the Sub value
  // tells which entry was chosen.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"render o []", "render-mix o []"},
      {"analyze p 3", "analyze-loudness p 3"},
      {"volume-all 1", "speech-volume 1"},
      {"speech-set c --rate 2", "speech-native-set c --rate 2"},
      {"save-preset p", "load-preset p"},
      {"cache pin f", "cache-pin f"},
      {"play a b", "loop a b"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(a + " / " + b);
    // std::get throws if a line failed to parse, so a pair cannot pass by failing twice in the
    // same way.
    auto x = std::get<ClientCommand>(parse_line(a));
    auto y = std::get<ClientCommand>(parse_line(b));
    EXPECT_NE(x.sub(), y.sub());
    // rfind with position 0 tests for a prefix. Six pairs must give equal argument texts; "cache
    // pin f" nests its arguments under the choice, in the way "cache clear" gives {"clear":{}}, so
    // there the texts must differ.
    EXPECT_EQ(describe_client_command(x)["args"].dump() == describe_client_command(y)["args"].dump(),
              a.rfind("cache", 0) != 0);  // cache pin holds its nested choice
  }
}

}  // namespace
}  // namespace velmora::cli

// The argument definitions that the table hands entries to: what each adds,
// in which order, in which form.
#include <algorithm>

#include <gtest/gtest.h>

#include "bin/velmora_cli/args.hpp"

namespace velmora::cli {
namespace {

// One argument in short form: id, then "pos" or the long name (with "-x"
// short name), value name, kind letter (t text, l list, f flag, p path,
// u unsigned), required "!", default after "=", help after "#".
std::string form(const ArgDef& a) {
  std::string s = a.id + " ";
  // A positional argument has no long or short name to show. For an option the short name is added
  // when it is not zero, so randomize reads "--randomize -r".
  if (a.positional())
    s += "pos";
  else
    s += "--" + a.long_name + (a.short_name ? std::string(" -") + a.short_name : "");
  // A flag takes no value, so its value name is left out of the text.
  if (a.kind != ArgKind::Flag) s += " " + a.value_name;
  // The letter is picked by the enumerator's integer value, so this array must keep the order of
  // ArgKind. A kind added or moved there needs the same change here, or the forms show the wrong
  // letter.
  const char kinds[] = {'t', 'l', 'f', 'p', 'u', 'F'};
  s += std::string(" ") + kinds[static_cast<int>(a.kind)];
  if (a.required) s += " !";
  // This tests whether a default exists, so an empty default would still show as "=".
  if (a.default_value) s += " =" + *a.default_value;
  if (!a.help.empty()) s += " #" + a.help;
  return s;
}

std::vector<std::string> forms(const CommandDef& c) {
  std::vector<std::string> out;
  for (const auto& a : c.args) out.push_back(form(a));
  return out;
}

TEST(GrammarDefinitions, SharedDefinitionsAppendTheirArgumentsInOrder) {
  // Starting from a command that already holds an argument proves that the shared definition
  // appends to the list instead of replacing it. The other checks start from an empty command.
  CommandDef seeded = CommandDef::named("x");
  seeded.args.push_back(ArgDef{});
  seeded.args.back().id = "before";
  const auto lf = forms(define_load_flags(seeded));
  ASSERT_EQ(lf.size(), 5u);
  EXPECT_EQ(lf[0].substr(0, 6), "before");  // kept first, the four appended after it
  EXPECT_EQ(
      std::vector<std::string>(lf.begin() + 1, lf.end()),
      (std::vector<std::string>{"priority --priority PRIORITY t", "load_timeout_ms --load-timeout-ms LOAD_TIMEOUT_MS u",
                                "stream --stream f", "no_stream --no-stream f"}));

  // normalize is a flag and has a default at the same time, which shows as "f =true".
  EXPECT_EQ(forms(define_render_args(CommandDef::named("r"))),
            (std::vector<std::string>{"out pos OUT t !", "plays pos PLAYS t !", "stems --stems STEMS t",
                                      "normalize --normalize f =true", "lufs --lufs LUFS t",
                                      "bit_depth --bit-depth BIT_DEPTH t"}));
  // speech-set and speech-new share voice and rate but differ in name: a required positional in
  // the first, an optional --name in the second. That is why a bare word is refused after
  // speech-new.
  EXPECT_EQ(forms(define_speech_set_args(CommandDef::named("s"))),
            (std::vector<std::string>{"name pos NAME t !", "voice --voice VOICE t", "rate --rate RATE t"}));
  EXPECT_EQ(forms(define_speech_new_args(CommandDef::named("s"))),
            (std::vector<std::string>{"name --name NAME t", "voice --voice VOICE t", "rate --rate RATE t"}));
  EXPECT_EQ(forms(define_soundfont_args(CommandDef::named("s"))), (std::vector<std::string>{"path pos PATH t !"}));
  EXPECT_EQ(forms(define_scene_start_args(CommandDef::named("s"))),
            (std::vector<std::string>{"name pos NAME t !", "file --file FILE t"}));
  EXPECT_EQ(forms(define_volume_value_args(CommandDef::named("s"))),
            (std::vector<std::string>{"volume pos VOLUME t !"}));
  // The name is not marked as required, because its default "all" stands in when the word is left
  // out.
  EXPECT_EQ(forms(define_name_args(CommandDef::named("s"))),
            (std::vector<std::string>{"name pos NAME t =all #Track name or pattern (defaults to \"all\")"}));
  EXPECT_EQ(
      forms(define_batch_args(CommandDef::named("b"))),
      (std::vector<std::string>{"input pos INPUT t ! #Compact or JSON list of tracks",
                                "effect_preset --effect-preset EFFECT_PRESET t", "stop_on_invalid --stop-on-invalid f",
                                "allow_invalid --allow-invalid f", "randomize --randomize -r f"}));
  EXPECT_EQ(forms(define_session_args(CommandDef::named("s"))),
            (std::vector<std::string>{
                "file --file FILE p #Optional file with one JSON command per line; defaults to stdin"}));
  // kv is a list and takes the words that remain, so it has to come after action; the action alone
  // is required.
  EXPECT_EQ(
      forms(define_send_args(CommandDef::named("s"))),
      (std::vector<std::string>{"action pos ACTION t ! #Action name sent as {\"action\": <action>, ...}",
                                "kv pos key=value l #key=value pairs appended to the payload (numbers/bools parsed)"}));
}

TEST(GrammarDefinitions, PlayLikeDefinitionsEndWithTheLoadFlags) {
  struct Case {
    const char* name;
    CommandDef def;
    // The number of positionals decides which word is the first one too many. With play's 12, the
    // words a, f and 1 to 10 fit, and an eleventh number is refused.
    std::size_t positionals;
    std::string before_load_flags;
  };
  // The checks after the loop pick play, midi and crossfade by their index (0, 4 and 5), so a new
  // row belongs at the end of this table.
  const std::vector<Case> cases = {
      {"play", define_play_args(CommandDef::named("p")), 12, "allow_invalid"},
      {"layer", define_layer_args(CommandDef::named("l")), 12, "allow_invalid"},
      {"rapid", define_rapid_args(CommandDef::named("r")), 12, "parent_logic"},
      {"music", define_music_args(CommandDef::named("m")), 11, "allow_invalid"},
      {"midi", define_midi_args(CommandDef::named("m")), 19, "allow_invalid"},
      {"crossfade", define_crossfade_args(CommandDef::named("c")), 12, "from_option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t positionals = 0;
    std::size_t priority = 0;
    for (std::size_t i = 0; i < c.def.args.size(); ++i) {
      // The bool adds 0 or 1, so the sum counts the positionals.
      positionals += c.def.args[i].positional();
      if (c.def.args[i].id == "priority") priority = i;
    }
    EXPECT_EQ(positionals, c.positionals);
    // Zero means both "first" and "not found" here. Stopping in either case also keeps the index
    // priority - 1 below from wrapping around.
    ASSERT_GT(priority, 0u);
    EXPECT_EQ(c.def.args[priority - 1].id, c.before_load_flags);
    // The load flags are priority, load_timeout_ms, stream and no_stream, so the last stands three
    // places after the first.
    EXPECT_EQ(c.def.args[priority + 3].id, "no_stream");
  }
  // the crossfade's effect preset follows the load flags; only rapid has the hyphen settings
  EXPECT_EQ(cases[5].def.args.back().id, "effect_preset");
  // Both sides are bools, so this demands the setting for rapid and its absence for the other five
  // in one line.
  for (const auto& c : cases) EXPECT_EQ(c.def.allow_hyphen_values, std::string(c.name) == "rapid") << c.name;
  // play's replace_on_end also answers to --repick; midi's randomize has no short name
  const auto& play = cases[0].def.args;
  const auto roe = std::find_if(play.begin(), play.end(), [](const ArgDef& a) { return a.id == "replace_on_end"; });
  ASSERT_NE(roe, play.end());
  // The alias is kept in a separate list of hidden names, which lets the parser accept --repick
  // while the help text leaves it out.
  EXPECT_EQ(roe->hidden_long_aliases, (std::vector<std::string>{"repick"}));
  const auto& midi = cases[4].def.args;
  const auto rnd = std::find_if(midi.begin(), midi.end(), [](const ArgDef& a) { return a.id == "randomize"; });
  EXPECT_EQ(rnd->short_name, 0);
  // the default text of normalize is made once
  EXPECT_EQ(&normalize_default_text(), &normalize_default_text());
}

TEST(GrammarDefinitions, TrackStartersShareThePlayOptionGroup) {
  // The order matters as well as the content: these texts are later searched for as one unbroken
  // run in each starter's arguments.
  const std::vector<std::string> group = {"lfo_preset --lfo-preset LFO_PRESET t",
                                          "automation_preset --automation-preset AUTOMATION_PRESET t",
                                          "effect_preset --effect-preset EFFECT_PRESET t",
                                          "stretch --stretch STRETCH t",
                                          "formant --formant FORMANT t",
                                          "stop_on_invalid --stop-on-invalid f",
                                          "allow_invalid --allow-invalid f"};
  // Checks the group by itself first, so a failure here points to the shared definition and not to
  // one of the starters.
  EXPECT_EQ(forms(define_play_options(CommandDef::named("x"))), group);
  const std::vector<std::pair<const char*, CommandDef>> starters = {
      {"play", define_play_args(CommandDef::named("p"))},   {"layer", define_layer_args(CommandDef::named("l"))},
      {"rapid", define_rapid_args(CommandDef::named("r"))}, {"music", define_music_args(CommandDef::named("m"))},
      {"midi", define_midi_args(CommandDef::named("m"))},
  };
  for (const auto& [name, def] : starters) {
    const auto all = forms(def);
    // std::search finds the seven entries only when they stand side by side in this order. An
    // argument inserted between two of them, or one changed default, makes the search return the
    // end. Crossfade is not in the list, since it places its effect preset after the load flags.
    const auto at = std::search(all.begin(), all.end(), group.begin(), group.end());
    EXPECT_NE(at, all.end()) << name << ": the group stands whole, in its order";
  }
}

TEST(GrammarDefinitions, TrackStartersPlaceTheLevelGroupAmongTheirPositionals) {
  const std::vector<std::string> group = {
      "volume pos VOLUME t",         "fadein pos FADEIN t",     "pan pos PAN t",
      "pitch pos PITCH t",           "duration pos DURATION t", "start_at pos START_AT t",
      "loop_start pos LOOP_START t", "loop_end pos LOOP_END t", "reverse pos REVERSE t"};
  EXPECT_EQ(forms(define_level_args(CommandDef::named("x"))), group);
  struct Case {
    const char* name;
    CommandDef def;
    std::vector<std::string> positionals;  // every positional id, in order
  };
  // The level group is shared but not kept in one block. play puts repeat_delay between duration
  // and start_at, music has loop_main where others have the span, and crossfade moves duration
  // ahead of volume. Positionals are filled in order, so a swap here would silently change what
  // existing command lines mean.
  const std::vector<Case> cases = {
      {"play",
       define_play_args(CommandDef::named("p")),
       {"name", "file", "volume", "fadein", "pan", "pitch", "duration", "repeat_delay", "start_at", "loop_start",
        "loop_end", "reverse"}},
      {"layer",
       define_layer_args(CommandDef::named("l")),
       {"base_name", "pattern", "volume", "fadein", "pan", "pitch", "duration", "repeat_delay", "start_at",
        "loop_start", "loop_end", "reverse"}},
      {"rapid",
       define_rapid_args(CommandDef::named("r")),
       {"base_name", "pattern", "interval", "volume", "fadein", "pan", "pitch", "duration", "start_at", "loop_start",
        "loop_end", "reverse"}},
      {"music",
       define_music_args(CommandDef::named("m")),
       {"name", "intro", "main", "outro", "volume", "fadein", "pan", "pitch", "duration", "loop_main", "reverse"}},
      {"crossfade",
       define_crossfade_args(CommandDef::named("c")),
       {"from", "to", "to_file", "duration", "volume", "pan", "pitch", "loop_flag", "start_at", "loop_start",
        "loop_end", "reverse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& a : c.def.args) {
      // Options are skipped, because their place among the arguments does not affect which word
      // fills which positional.
      if (!a.positional()) continue;
      ids.push_back(a.id);
      // the group's arguments keep the one definition
      const auto in_group = std::find_if(group.begin(), group.end(),
                                         [&](const std::string& g) { return g.substr(0, g.find(' ')) == a.id; });
      // An id outside the group, such as interval, has its position checked but not its form.
      if (in_group != group.end()) {
        EXPECT_EQ(form(a), *in_group);
      }
    }
    EXPECT_EQ(ids, c.positionals);
  }
  // rapid's duration track option stands between the levels and the span
  const auto& rapid = cases[2].def.args;
  const auto at = [&](const char* id) {
    // Gives the index of an id; an id that is not there gives the size of the list.
    return std::find_if(rapid.begin(), rapid.end(), [&](const ArgDef& a) { return a.id == id; }) - rapid.begin();
  };
  // duration_track is an option between two positionals. Words fill the positionals as if it were
  // not there, so its place shows in the argument order and not in the parsing.
  EXPECT_EQ(at("duration_track"), at("duration") + 1);
  EXPECT_EQ(at("start_at"), at("duration_track") + 1);
}

}  // namespace
}  // namespace velmora::cli

/*
 * Turns each command's argument record into a parser definition, fills it from a parse result and
 * writes it out as JSON. A record has one static table pairing argument definitions with member
 * pointers, and define_args, extract_args and describe_args walk that same table, so names and
 * order can't drift apart between them. Shared groups are spliced into a record's table in place,
 * while records holding a variant of nested records become subcommands. Definition and extraction
 * meet only through the argument id, so the record type given to extract_args has to be the one
 * define_args was called with.
 */
#include "bin/velmora_cli/args.hpp"

#include <type_traits>

// Every record's member-pointer variant names all member types, so the
// compiler also instantiates visits for kinds a record never holds (a
// LoadFlags member of NameArgs, say) and warns about their bounds; those
// branches are never taken.
#pragma GCC diagnostic ignored "-Warray-bounds"

namespace velmora::cli {

namespace {

// Some of the level group's fields, placed together in a record's table:
// where the group sits in the record and which of its fields, in order.
template <class R>
struct LevelPart {
  // Points at the record's LevelArgs member. Two parts of one record normally share it, each
  // filling its own share of the fields.
  LevelArgs R::*group;
  // The order here is the order in which the arguments are defined, and need not be that of the
  // LevelArgs table.
  std::vector<OptText LevelArgs::*> members;
};

// The kinds of member a table row can point at; a member of another type does not compile as a
// row. A new kind needs an alternative here and a branch in extract_fields as well: the chain
// there has no final else, so a kind without a branch would compile and leave the member at its
// initial value.
template <class R>
using MemberPtr = std::variant<Text R::*, OptText R::*, bool R::*, std::vector<std::string> R::*,
                               std::optional<std::uint64_t> R::*, LoadFlags R::*, PlayOptions R::*, LevelPart<R>>;

// The shared groups: records of their own whose fields a record's table
// takes in, in place, through one member.
template <class M>
constexpr bool is_group = std::is_same_v<M, LoadFlags> || std::is_same_v<M, PlayOptions>;

// Told apart from the other alternatives because a LevelPart is no member pointer: an expression
// such as rec.*m would not compile for it, so each walk tests this first.
template <class P>
constexpr bool is_level_part = false;
// Matches a LevelPart of whatever record, so the walks need not name the record again.
template <class R>
constexpr bool is_level_part<LevelPart<R>> = true;

// One field of a record: its argument definition and where its value goes.
template <class R>
struct Field {
  // Left at its default in the rows of groups and level parts, whose arguments are defined by the
  // tables of LoadFlags, PlayOptions and LevelArgs instead.
  ArgDef def;
  // The alternative held decides at run time how the walks treat the row: one argument, a whole
  // group, or a part of the level group.
  MemberPtr<R> member;
};

// Changes ASCII letters alone, by range and without regard to the locale; digits and '_' stay, so
// "loop_start" gives "LOOP_START".
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Gives the long name typed on the command line: "load_timeout_ms" becomes "load-timeout-ms". The
// id itself keeps its underscores, and extraction looks values up under that.
std::string hyphenated(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// Builder of argument definitions: the value name is the id in upper case and
// the long name of an option or flag the id with '_' turned into '-'.
struct ArgBuilder {
  // The definition built so far. The setters change it in place and return the builder, so calls
  // can be chained, and field() copies it out at the end.
  ArgDef d;
  // The base of the other two kinds: an argument without a long name, whose kind stays at the
  // default of ArgDef.
  static ArgBuilder positional(std::string id) {
    ArgBuilder a;
    // Has to come before the next line, which moves the id away.
    a.d.value_name = upper(id);
    a.d.id = std::move(id);
    return a;
  }
  static ArgBuilder option(std::string id) {
    // A positional with a long name added; nothing else sets the two apart in the definition.
    ArgBuilder a = positional(std::move(id));
    // Reads the id back from the definition, since the parameter has been moved from by now.
    a.d.long_name = hyphenated(a.d.id);
    return a;
  }
  static ArgBuilder flag(std::string id) {
    // An option whose kind is switched to Flag. It belongs to a bool member, which extract_fields
    // reads with take_flag instead of take_value.
    ArgBuilder a = option(std::move(id));
    a.d.kind = ArgKind::Flag;
    return a;
  }
  ArgBuilder& required() {
    d.required = true;
    return *this;
  }
  // The default is given as text, in the form a user would type it, even for flags and numbers
  // ("true", "0.5").
  ArgBuilder& default_to(std::string v) {
    d.default_value = std::move(v);
    return *this;
  }
  ArgBuilder& help(std::string h) {
    d.help = std::move(h);
    return *this;
  }
  ArgBuilder& short_name(char c) {
    d.short_name = c;
    return *this;
  }
  // Adds a further long name beside the one made from the id. The name is taken as given, with no
  // '_' turned into '-', and repeated calls add up.
  ArgBuilder& hidden_long(std::string name) {
    d.hidden_long_aliases.push_back(std::move(name));
    return *this;
  }
  // For members that are vectors of strings, which extract_fields reads with take_values. It
  // replaces the value name that positional() made from the id, so the usage text shows the form
  // of one entry.
  ArgBuilder& key_value_list() {
    d.kind = ArgKind::TextList;
    d.value_name = "key=value";
    return *this;
  }
  // Changes the kind only. The value is still extracted as text, as no member kind of its own
  // exists for paths.
  ArgBuilder& path() {
    d.kind = ArgKind::Path;
    return *this;
  }
  // Goes with members of type std::optional<std::uint64_t>. Extraction relies on the parser having
  // checked the digits, which it can only do for this kind, so such a member must not be given a
  // plain option.
  ArgBuilder& unsigned64() {
    d.kind = ArgKind::Unsigned;
    return *this;
  }
};

// These four free functions keep the tables short: a row begins with one of them and chains the
// setters it needs.
ArgBuilder positional(std::string id) { return ArgBuilder::positional(std::move(id)); }
// required() returns a reference to the temporary builder; returning by value copies it before
// that temporary is gone.
ArgBuilder required_positional(std::string id) { return ArgBuilder::positional(std::move(id)).required(); }
ArgBuilder option(std::string id) { return ArgBuilder::option(std::move(id)); }
ArgBuilder flag(std::string id) { return ArgBuilder::flag(std::move(id)); }

// Takes the builder by const reference, so both a fresh builder and the reference at the end of a
// chain of setters will do. The member pointer selects the matching alternative of MemberPtr by
// its type.
template <class R, class M>
Field<R> field(const ArgBuilder& a, M R::*m) {
  return Field<R>{a.d, m};
}
// Restricted to the group types, so an ordinary member can't get into a table without a definition
// by this way.
template <class R, class G>
requires is_group<G> Field<R> group_field(G R::*m) { return Field<R>{ArgDef{}, m}; }

// The parts of the level group that tables place whole.
using LevelMembers = std::vector<OptText LevelArgs::*>;
// The order is that of the positional arguments on the command line, and the tables of PlayArgs,
// LayerArgs, RapidArgs and MusicArgs all use it: moving an entry changes what users type in each
// of them. The tables copy the list when first used, so that first use has to come after this
// file's globals are initialised.
const LevelMembers kLevelValues = {&LevelArgs::volume, &LevelArgs::fadein, &LevelArgs::pan, &LevelArgs::pitch,
                                   &LevelArgs::duration};
// Kept apart from the values above because several tables put a positional of their own, such as
// repeat_delay or loop_flag, between the two halves.
const LevelMembers kLevelSpan = {&LevelArgs::start_at, &LevelArgs::loop_start, &LevelArgs::loop_end,
                                 &LevelArgs::reverse};

// Takes the list by value, so a table can pass one of the shared lists or write its own in braces,
// and the row then owns its copy.
template <class R>
Field<R> level_part(LevelArgs R::*group, LevelMembers members) {
  return Field<R>{ArgDef{}, LevelPart<R>{group, std::move(members)}};
}

// Declared without a general definition: a record works with the walks only if it has a FIELDS
// specialisation below. The one for LevelArgs also has to stand above placed_level_fields, which
// is no template and uses it directly.
template <class R>
const std::vector<Field<R>>& fields();

// Opens the definition of a record's table; the body follows in braces. Each body holds its table
// in a function-local static, built once on the first call and never changed, so pointers to its
// rows stay valid until the program ends.
#define FIELDS(Record) \
  template <>          \
  const std::vector<Field<Record>>& fields<Record>()

// An empty table still serves all three walks: no arguments are defined, extraction gives a
// default record, and the description is an empty object.
FIELDS(NoArgs) {
  static const std::vector<Field<NoArgs>> v;
  return v;
}

// A group, spliced into the tables of the commands that load files. The two flags stream and
// no_stream are independent rows, so both can be set at once as far as this table goes; sorting
// that out is left to whoever reads the record.
FIELDS(LoadFlags) {
  using R = LoadFlags;
  static const std::vector<Field<R>> v = {
      field(option("priority"), &R::priority),
      field(option("load_timeout_ms").unsigned64(), &R::load_timeout_ms),
      field(flag("stream"), &R::stream),
      field(flag("no_stream"), &R::no_stream),
  };
  return v;
}

// The second group. Its ids become part of each record that takes it in, so a record with this
// group can't also have a row of its own called, say, "effect_preset". Tables that want only some
// of these options list them singly instead.
FIELDS(PlayOptions) {
  using R = PlayOptions;
  static const std::vector<Field<R>> v = {
      field(option("lfo_preset"), &R::lfo_preset),
      field(option("automation_preset"), &R::automation_preset),
      field(option("effect_preset"), &R::effect_preset),
      field(option("stretch"), &R::stretch),
      field(option("formant"), &R::formant),
      field(flag("stop_on_invalid"), &R::stop_on_invalid),
      field(flag("allow_invalid"), &R::allow_invalid),
  };
  return v;
}

// Serves as a table of its own and as the place where level parts look up their definitions. A
// field that a part names needs a row here, or the part would leave it out without an error, and
// each row has to be an OptText, since the walks fetch the member pointer as that type and
// std::get throws on another.
FIELDS(LevelArgs) {
  using R = LevelArgs;
  static const std::vector<Field<R>> v = {
      field(positional("volume"), &R::volume),
      field(positional("fadein"), &R::fadein),
      field(positional("pan"), &R::pan),
      field(positional("pitch"), &R::pitch),
      field(positional("duration"), &R::duration),
      field(positional("start_at"), &R::start_at),
      field(positional("loop_start"), &R::loop_start),
      field(positional("loop_end"), &R::loop_end),
      field(positional("reverse"), &R::reverse),
  };
  return v;
}

// Rows without a long name are filled by position, so their order is part of the command's
// interface. With the two level parts expanded, name and file come first, volume is third,
// duration seventh, repeat_delay eighth and reverse twelfth. A new positional in the middle would
// shift the meaning of those after it, whereas options, flags and groups can stand anywhere.
FIELDS(PlayArgs) {
  using R = PlayArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("file"), &R::file),
      level_part(&R::levels, kLevelValues),
      field(positional("repeat_delay"), &R::repeat_delay),
      level_part(&R::levels, kLevelSpan),
      field(flag("replace"), &R::replace),
      field(flag("replace_on_end").hidden_long("repick"), &R::replace_on_end),
      field(flag("randomize").short_name('r'), &R::randomize),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

// Lists three of the PlayOptions arguments as rows of its own, since taking the group in would
// offer all seven.
FIELDS(BatchArgs) {
  using R = BatchArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("input").help("Compact or JSON list of tracks"), &R::input),
      field(option("effect_preset"), &R::effect_preset),
      field(flag("stop_on_invalid"), &R::stop_on_invalid),
      field(flag("allow_invalid"), &R::allow_invalid),
      field(flag("randomize").short_name('r'), &R::randomize),
  };
  return v;
}

FIELDS(MultiArgs) {
  using R = MultiArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("input").help("JSON array of loop definitions"), &R::input),
      field(flag("randomize").short_name('r'), &R::randomize),
  };
  return v;
}

// The same positions as in PlayArgs, with base_name and pattern in place of name and file:
// repeat_delay is again the eighth.
FIELDS(LayerArgs) {
  using R = LayerArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("base_name"), &R::base_name),
      field(required_positional("pattern"), &R::pattern),
      level_part(&R::levels, kLevelValues),
      field(positional("repeat_delay"), &R::repeat_delay),
      level_part(&R::levels, kLevelSpan),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

// The interval takes the third position, so volume moves to the fourth. The option between the two
// level parts takes no position, hence start_at follows duration directly, as the ninth. The
// fourteen options from min_db to parent_logic carry the ids that TieArgs uses for positionals;
// the two tables are separate, so a setting meant for both has to be added to each.
FIELDS(RapidArgs) {
  using R = RapidArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("base_name"), &R::base_name),
      field(required_positional("pattern"), &R::pattern),
      field(required_positional("interval"), &R::interval),
      level_part(&R::levels, kLevelValues),
      field(option("duration_track"), &R::duration_track),
      level_part(&R::levels, kLevelSpan),
      field(flag("replace"), &R::replace),
      field(option("replace_fill"), &R::replace_fill),
      field(flag("randomize").short_name('r'), &R::randomize),
      group_field(&R::play_options),
      field(option("min_db"), &R::min_db),
      field(option("rearm_db"), &R::rearm_db),
      field(option("hold_ms"), &R::hold_ms),
      field(option("retie_on_recover"), &R::retie_on_recover),
      field(option("recover"), &R::recover),
      field(option("tie_fade_ms"), &R::tie_fade_ms),
      field(option("cascade"), &R::cascade),
      field(option("stop_on_mute"), &R::stop_on_mute),
      field(option("target_gain"), &R::target_gain),
      field(option("recover_curve"), &R::recover_curve),
      field(option("gate_scheduler_only"), &R::gate_scheduler_only),
      field(option("linger_ms"), &R::linger_ms),
      field(option("parents"), &R::parents),
      field(option("parent_logic"), &R::parent_logic),
      group_field(&R::load_flags),
  };
  return v;
}

// Takes only reverse from the second half of the level group. The record's start_at, loop_start
// and loop_end therefore have no argument here: extraction never touches them, and describe_fields
// does not write them.
FIELDS(MusicArgs) {
  using R = MusicArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("intro"), &R::intro),
      field(required_positional("main"), &R::main),
      field(positional("outro").default_to(""), &R::outro),
      level_part(&R::levels, kLevelValues),
      field(positional("loop_main"), &R::loop_main),
      level_part(&R::levels, {&LevelArgs::reverse}),
      field(flag("replace"), &R::replace),
      field(flag("randomize").short_name('r'), &R::randomize),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

// Has level values such as volume and pan as members of its own, not through LevelArgs, with
// transpose in the place where the level group has pitch. The member export_ carries an underscore
// because export is a C++ keyword; the argument's id does not.
FIELDS(MidiArgs) {
  using R = MidiArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("midi_file"), &R::midi_file),
      field(required_positional("soundfont"), &R::soundfont),
      field(positional("volume"), &R::volume),
      field(positional("fadein"), &R::fadein),
      field(positional("pan"), &R::pan),
      field(positional("transpose"), &R::transpose),
      field(positional("duration"), &R::duration),
      field(positional("loop_flag"), &R::loop_flag),
      field(positional("midi_channel"), &R::midi_channel),
      field(positional("velocity_scale"), &R::velocity_scale),
      field(positional("cc_volume"), &R::cc_volume),
      field(positional("tempo"), &R::tempo),
      field(positional("tail_seconds"), &R::tail_seconds),
      field(positional("limiter"), &R::limiter),
      field(positional("reverb_room"), &R::reverb_room),
      field(positional("reverb_damp"), &R::reverb_damp),
      field(positional("reverb_mix"), &R::reverb_mix),
      field(positional("export"), &R::export_),
      field(flag("replace"), &R::replace),
      field(flag("randomize"), &R::randomize),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

FIELDS(StopArgs) {
  using R = StopArgs;
  static const std::vector<Field<R>> v = {
      field(positional("name").default_to("all").help("Track name or \"all\" (defaults to all)"), &R::name),
      field(positional("fadeout").help("Optional fadeout seconds (positional)"), &R::fadeout),
      field(flag("soft").help("Soft stop flag (also accepts --soft)"), &R::soft),
  };
  return v;
}

// Here "option" is the id of a positional argument, filled by its place; in ObjectArgs the same id
// is given with a long name.
FIELDS(StopObjectArgs) {
  using R = StopObjectArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(positional("option"), &R::option),
      field(positional("fadeout"), &R::fadeout),
      field(flag("soft"), &R::soft),
  };
  return v;
}

// Shows why a level part is a list and not a fixed block: duration comes first, ahead of volume,
// pan and pitch, and fadein is left out. The positions are thus from, to, to_file, duration,
// volume, pan, pitch, loop_flag and then the span fields from the ninth on.
FIELDS(CrossfadeArgs) {
  using R = CrossfadeArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("from"), &R::from),
      field(required_positional("to"), &R::to),
      field(required_positional("to_file"), &R::to_file),
      level_part(&R::levels, {&LevelArgs::duration, &LevelArgs::volume, &LevelArgs::pan, &LevelArgs::pitch}),
      field(positional("loop_flag"), &R::loop_flag),
      level_part(&R::levels, kLevelSpan),
      field(flag("force").short_name('f'), &R::force),
      field(option("to_object"), &R::to_object),
      field(option("to_option"), &R::to_option),
      field(option("from_object"), &R::from_object),
      field(option("from_option"), &R::from_option),
      group_field(&R::load_flags),
      field(option("effect_preset"), &R::effect_preset),
  };
  return v;
}

FIELDS(NameArgs) {
  using R = NameArgs;
  static const std::vector<Field<R>> v = {
      field(positional("name").default_to("all").help("Track name or pattern (defaults to \"all\")"), &R::name),
  };
  return v;
}

// The list stands last among the positionals, after the two that take one value each. Entries
// reach the record as typed: nothing here splits them at '=' or checks that there is one, and with
// none given the list is empty.
FIELDS(EffectArgs) {
  using R = EffectArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("effect"), &R::effect),
      field(positional("params").key_value_list(), &R::params),
  };
  return v;
}

FIELDS(Vst3ParamsArgs) {
  using R = Vst3ParamsArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name)};
  return v;
}

// The two options are required although they have long names, so they can be given in either order
// but not left out. The value stays text; the range named in the help is not checked at this
// stage.
FIELDS(Vst3SetArgs) {
  using R = Vst3SetArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(option("param").short_name('p').required().help("Parameter name or index"), &R::param),
      field(option("value").short_name('v').required().help("Normalized value 0..1"), &R::value),
  };
  return v;
}

FIELDS(Vst3GetArgs) {
  using R = Vst3GetArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(option("param").short_name('p').required().help("Parameter name or index"), &R::param),
  };
  return v;
}

FIELDS(BusEffectArgs) {
  using R = BusEffectArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("bus"), &R::bus),
      field(required_positional("effect"), &R::effect),
      field(positional("params").key_value_list(), &R::params),
  };
  return v;
}

FIELDS(BusNameArg) {
  using R = BusNameArg;
  static const std::vector<Field<R>> v = {field(required_positional("bus"), &R::bus)};
  return v;
}

FIELDS(BusGainArgs) {
  using R = BusGainArgs;
  static const std::vector<Field<R>> v = {field(required_positional("bus"), &R::bus),
                                          field(required_positional("volume"), &R::volume)};
  return v;
}

FIELDS(BusRouteArgs) {
  using R = BusRouteArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("bus"), &R::bus)};
  return v;
}

FIELDS(BusParentArgs) {
  using R = BusParentArgs;
  static const std::vector<Field<R>> v = {field(required_positional("bus"), &R::bus),
                                          field(positional("parent"), &R::parent)};
  return v;
}

FIELDS(BusTapArgs) {
  using R = BusTapArgs;
  static const std::vector<Field<R>> v = {field(required_positional("bus"), &R::bus),
                                          field(required_positional("file"), &R::file),
                                          field(option("frames"), &R::frames)};
  return v;
}

FIELDS(SidechainSendArgs) {
  using R = SidechainSendArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("bus"), &R::bus)};
  return v;
}

FIELDS(DuckArgs) {
  using R = DuckArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name), field(required_positional("bus"), &R::bus),
      field(option("threshold"), &R::threshold),    field(option("ratio"), &R::ratio),
      field(option("attack_ms"), &R::attack_ms),    field(option("release_ms"), &R::release_ms),
      field(option("min_gain"), &R::min_gain),
  };
  return v;
}

// The same fourteen settings that RapidArgs offers as options are positionals here, so to give
// hold_ms, the fifth, a user has to fill min_db and rearm_db before it. A new setting belongs at
// the end, or existing command lines would change their meaning.
FIELDS(TieArgs) {
  using R = TieArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("to"), &R::to),
      field(positional("min_db"), &R::min_db),
      field(positional("rearm_db"), &R::rearm_db),
      field(positional("hold_ms"), &R::hold_ms),
      field(positional("retie_on_recover"), &R::retie_on_recover),
      field(positional("recover"), &R::recover),
      field(positional("tie_fade_ms"), &R::tie_fade_ms),
      field(positional("cascade"), &R::cascade),
      field(positional("stop_on_mute"), &R::stop_on_mute),
      field(positional("target_gain"), &R::target_gain),
      field(positional("recover_curve"), &R::recover_curve),
      field(positional("gate_scheduler_only"), &R::gate_scheduler_only),
      field(positional("linger_ms"), &R::linger_ms),
      field(positional("parents"), &R::parents),
      field(positional("parent_logic"), &R::parent_logic),
  };
  return v;
}

FIELDS(TieDefaultRecoverArg) {
  using R = TieDefaultRecoverArg;
  static const std::vector<Field<R>> v = {field(required_positional("mode"), &R::mode)};
  return v;
}

FIELDS(LfoArgs) {
  using R = LfoArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),   field(required_positional("param"), &R::param),
      field(required_positional("shape"), &R::shape), field(required_positional("speed"), &R::speed),
      field(required_positional("min"), &R::min),     field(required_positional("max"), &R::max)};
  return v;
}

FIELDS(LfoOffArgs) {
  using R = LfoOffArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("param"), &R::param)};
  return v;
}

FIELDS(TremoloArgs) {
  using R = TremoloArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("depth"), &R::depth),
                                          field(required_positional("speed"), &R::speed)};
  return v;
}

FIELDS(AutomationArgs) {
  using R = AutomationArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name), field(required_positional("param"), &R::param),
      field(required_positional("file"), &R::file), field(positional("loop_flag"), &R::loop_flag)};
  return v;
}

FIELDS(AutomationOffArgs) {
  using R = AutomationOffArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("param"), &R::param)};
  return v;
}

FIELDS(PanArgs) {
  using R = PanArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("pan"), &R::pan),
                                          field(positional("duration"), &R::duration)};
  return v;
}

FIELDS(PitchArgs) {
  using R = PitchArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("semitones"), &R::semitones),
                                          field(positional("duration"), &R::duration)};
  return v;
}

FIELDS(SceneStartArgs) {
  using R = SceneStartArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(option("file"), &R::file)};
  return v;
}

FIELDS(SceneStopArgs) {
  using R = SceneStopArgs;
  static const std::vector<Field<R>> v = {field(positional("name").default_to(""), &R::name)};
  return v;
}

FIELDS(ObjectArgs) {
  using R = ObjectArgs;
  static const std::vector<Field<R>> v = {field(required_positional("target"), &R::target),
                                          field(option("option"), &R::option),
                                          field(option("name_override"), &R::name_override)};
  return v;
}

FIELDS(LoadObjectArgs) {
  using R = LoadObjectArgs;
  static const std::vector<Field<R>> v = {field(required_positional("file"), &R::file),
                                          field(option("name"), &R::name)};
  return v;
}

FIELDS(VolumeArgs) {
  using R = VolumeArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("volume"), &R::volume)};
  return v;
}

FIELDS(VolumeValueArgs) {
  using R = VolumeValueArgs;
  static const std::vector<Field<R>> v = {field(required_positional("volume"), &R::volume)};
  return v;
}

FIELDS(RepeatDelayArgs) {
  using R = RepeatDelayArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(required_positional("repeat_delay"), &R::repeat_delay)};
  return v;
}

// The ids yaw and pitch belong to this record alone; "pitch" has no tie to the level group. An id
// needs to be unique only within one command, as values are looked up in that command's own parse
// result.
FIELDS(ListenerArgs) {
  using R = ListenerArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("x"), &R::x), field(required_positional("y"), &R::y),
      field(required_positional("z"), &R::z), field(option("yaw"), &R::yaw), field(option("pitch"), &R::pitch)};
  return v;
}

FIELDS(SpatialArgs) {
  using R = SpatialArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(option("mode"), &R::mode),
                                          field(option("air"), &R::air),
                                          field(option("occlusion"), &R::occlusion),
                                          field(option("x"), &R::x),
                                          field(option("y"), &R::y),
                                          field(option("z"), &R::z)};
  return v;
}

FIELDS(OcclusionTargetArg) {
  using R = OcclusionTargetArg;
  static const std::vector<Field<R>> v = {field(required_positional("target"), &R::target)};
  return v;
}

FIELDS(HrirArgs) {
  using R = HrirArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(option("file"), &R::file)};
  return v;
}

FIELDS(CacheFileArg) {
  using R = CacheFileArg;
  static const std::vector<Field<R>> v = {field(required_positional("file"), &R::file)};
  return v;
}

FIELDS(WarmCacheArgs) {
  using R = WarmCacheArgs;
  static const std::vector<Field<R>> v = {field(required_positional("pattern"), &R::pattern),
                                          field(positional("limit"), &R::limit)};
  return v;
}

// normalize is a flag with a default text, which comes from the function further down so that code
// elsewhere can refer to the same string. That function keeps it in a local static, so the text
// exists by the time this table is first built.
FIELDS(RenderArgs) {
  using R = RenderArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("out"), &R::out),
      field(required_positional("plays"), &R::plays),
      field(option("stems"), &R::stems),
      field(flag("normalize").default_to(normalize_default_text()), &R::normalize),
      field(option("lufs"), &R::lufs),
      field(option("bit_depth"), &R::bit_depth),
  };
  return v;
}

FIELDS(DebugArgs) {
  using R = DebugArgs;
  static const std::vector<Field<R>> v = {field(positional("path"), &R::path)};
  return v;
}

FIELDS(BankArg) {
  using R = BankArg;
  static const std::vector<Field<R>> v = {field(required_positional("path"), &R::path)};
  return v;
}

FIELDS(GainManifestArgs) {
  using R = GainManifestArgs;
  static const std::vector<Field<R>> v = {field(required_positional("pattern"), &R::pattern),
                                          field(required_positional("out"), &R::out),
                                          field(positional("target_lufs"), &R::target_lufs)};
  return v;
}

FIELDS(PresetMorphArgs) {
  using R = PresetMorphArgs;
  static const std::vector<Field<R>> v = {field(required_positional("file"), &R::file),
                                          field(required_positional("duration"), &R::duration)};
  return v;
}

FIELDS(PresetArg) {
  using R = PresetArg;
  static const std::vector<Field<R>> v = {field(required_positional("file"), &R::file)};
  return v;
}

FIELDS(PresetTracksArgs) {
  using R = PresetTracksArgs;
  static const std::vector<Field<R>> v = {field(required_positional("file"), &R::file),
                                          field(required_positional("pattern"), &R::pattern)};
  return v;
}

FIELDS(TempoArg) {
  using R = TempoArg;
  static const std::vector<Field<R>> v = {field(required_positional("bpm"), &R::bpm)};
  return v;
}

FIELDS(TransportSetArgs) {
  using R = TransportSetArgs;
  static const std::vector<Field<R>> v = {field(required_positional("seconds"), &R::seconds)};
  return v;
}

FIELDS(TransportBeatsArg) {
  using R = TransportBeatsArg;
  static const std::vector<Field<R>> v = {field(positional("sig_top"), &R::sig_top),
                                          field(positional("sig_bottom"), &R::sig_bottom)};
  return v;
}

// The height is an option with a default, so the positionals after the name are x and then z: the
// values 1 and 2 give x "1" and z "2", with "0.0" as the default for y.
FIELDS(PosArgs) {
  using R = PosArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name), field(required_positional("x"), &R::x),
      field(required_positional("z"), &R::z), field(option("y").default_to("0.0"), &R::y)};
  return v;
}

FIELDS(AnalyzeArgs) {
  using R = AnalyzeArgs;
  static const std::vector<Field<R>> v = {field(required_positional("pattern"), &R::pattern),
                                          field(positional("limit"), &R::limit)};
  return v;
}

FIELDS(SpotifyArgs) {
  using R = SpotifyArgs;
  static const std::vector<Field<R>> v = {field(required_positional("verb"), &R::verb),
                                          field(option("volume"), &R::volume)};
  return v;
}

FIELDS(InputStartArgs) {
  using R = InputStartArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("out"), &R::out),
      field(positional("duration"), &R::duration),
      field(positional("device"), &R::device),
      field(positional("monitor_gain"), &R::monitor_gain),
      field(option("format"), &R::format),
      field(positional("buffer"), &R::buffer),
  };
  return v;
}

FIELDS(DashboardArg) {
  using R = DashboardArg;
  static const std::vector<Field<R>> v = {field(option("refresh").default_to("0.5"), &R::refresh)};
  return v;
}

FIELDS(LogToXlsxArgs) {
  using R = LogToXlsxArgs;
  static const std::vector<Field<R>> v = {field(required_positional("log_path"), &R::log_path),
                                          field(required_positional("out"), &R::out)};
  return v;
}

FIELDS(SoundfontArgs) {
  using R = SoundfontArgs;
  static const std::vector<Field<R>> v = {field(required_positional("path"), &R::path)};
  return v;
}

FIELDS(ScriptArgs) {
  using R = ScriptArgs;
  static const std::vector<Field<R>> v = {field(required_positional("target"), &R::target)};
  return v;
}

FIELDS(SpeakArgs) {
  using R = SpeakArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("name"), &R::name),
      field(required_positional("text"), &R::text),
      field(option("voice"), &R::voice),
      field(option("rate"), &R::rate),
      field(flag("interrupt"), &R::interrupt),
      field(flag("uninterruptible"), &R::uninterruptible),
  };
  return v;
}

FIELDS(SpeakNativeArgs) {
  using R = SpeakNativeArgs;
  static const std::vector<Field<R>> v = {
      field(positional("name").default_to("native_speech"), &R::name),
      field(required_positional("text"), &R::text),
      field(option("voice"), &R::voice),
      field(option("rate"), &R::rate),
      field(flag("interrupt"), &R::interrupt),
      field(flag("uninterruptible"), &R::uninterruptible),
  };
  return v;
}

FIELDS(SpeechNewArgs) {
  using R = SpeechNewArgs;
  static const std::vector<Field<R>> v = {field(option("name"), &R::name), field(option("voice"), &R::voice),
                                          field(option("rate"), &R::rate)};
  return v;
}

FIELDS(SpeechSetArgs) {
  using R = SpeechSetArgs;
  static const std::vector<Field<R>> v = {field(required_positional("name"), &R::name),
                                          field(option("voice"), &R::voice), field(option("rate"), &R::rate)};
  return v;
}

FIELDS(SpeechVoicesArgs) {
  using R = SpeechVoicesArgs;
  static const std::vector<Field<R>> v = {field(required_positional("out"), &R::out)};
  return v;
}

FIELDS(NvdaArgs) {
  using R = NvdaArgs;
  static const std::vector<Field<R>> v = {field(required_positional("text"), &R::text),
                                          field(flag("interrupt").short_name('i'), &R::interrupt)};
  return v;
}

// The pairs stay plain strings in the record; turning numbers and booleans into typed values, as
// the help describes, is done by the code that builds the payload.
FIELDS(SendArgs) {
  using R = SendArgs;
  static const std::vector<Field<R>> v = {
      field(required_positional("action").help("Action name sent as {\"action\": <action>, ...}"), &R::action),
      field(positional("kv").key_value_list().help("key=value pairs appended to the payload (numbers/bools parsed)"),
            &R::kv),
  };
  return v;
}

// The path kind concerns the parser only; the member gets the text.
FIELDS(SessionArgs) {
  using R = SessionArgs;
  static const std::vector<Field<R>> v = {
      field(option("file").path().help("Optional file with one JSON command per line; defaults to stdin"), &R::file),
  };
  return v;
}

#undef FIELDS

// The level group's fields that a part places, in the part's order.
std::vector<const Field<LevelArgs>*> placed_level_fields(const LevelMembers& members) {
  // Points into the static LevelArgs table and copies nothing, which is sound because that table
  // is never changed or destroyed before the program ends.
  std::vector<const Field<LevelArgs>*> out;
  // The part's list drives the outer loop, so the result follows it and not the table: for
  // duration, volume, pan, pitch the row of duration comes out first, although the table has it
  // fifth. Member pointers compare equal only when they name the same member.
  for (auto member : members)
    for (const auto& fld : fields<LevelArgs>())
      if (std::get<OptText LevelArgs::*>(fld.member) == member) out.push_back(&fld);
  return out;
}

// How many arguments a record defines, its groups' arguments included.
template <class R>
std::size_t arg_count() {
  // For PlayArgs this comes to 26: fifteen from its own rows and the two level parts, seven from
  // PlayOptions and four from LoadFlags.
  std::size_t n = 0;
  for (const auto& fld : fields<R>()) {
    // The lambda is compiled for each alternative of MemberPtr, whether or not the table holds
    // one. The choices inside are therefore made with if constexpr, so that a branch is compiled
    // only for the types it suits.
    std::visit(
        [&](const auto& m) {
          using P = std::remove_cvref_t<decltype(m)>;
          if constexpr (is_level_part<P>) {
            // A part counts by its list, without looking the rows up; the two agree as long as
            // each listed field has a row in the LevelArgs table.
            n += m.members.size();
          } else {
            using M = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
            if constexpr (is_group<M>)
              n += arg_count<M>();
            else
              ++n;
          }
        },
        fld.member);
  }
  return n;
}

// Appends the record's definitions to the command in table order, after those it already has.
// Group arguments land at the point where the group's row stands, flat among the others, so the
// parser knows nothing of groups.
template <class R>
CommandDef define_fields(CommandDef cmd) {
  // Makes room for the groups' arguments too, so the recursive calls for them find the space
  // already there.
  cmd.args.reserve(cmd.args.size() + arg_count<R>());
  for (const auto& fld : fields<R>()) {
    std::visit(
        [&](const auto& m) {
          using P = std::remove_cvref_t<decltype(m)>;
          if constexpr (is_level_part<P>) {
            // Only the definitions are needed here; the member pointer in the part comes into play
            // again at extraction.
            for (const auto* level : placed_level_fields(m.members)) cmd.args.push_back(level->def);
          } else {
            using M = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
            // The command is moved into the recursive call and back, which spares a copy of all
            // the arguments gathered so far.
            if constexpr (is_group<M>)
              cmd = define_fields<M>(std::move(cmd));
            else
              cmd.args.push_back(fld.def);
          }
        },
        fld.member);
  }
  return cmd;
}

// Fills a record from the parse result, row by row in table order, and returns either the whole
// record or the first error met; on an error the half-filled record is dropped. Values are taken
// out of the result through a non-const reference, so a result is meant to be read once.
template <class R>
Extracted<R> extract_fields(ParseResult& pr) {
  // Value-initialised, so members that no row of the table covers, such as start_at in MusicArgs,
  // have a defined state.
  R rec{};
  for (const auto& fld : fields<R>()) {
    const std::string& id = fld.def.id;
    // Set inside the visitor, because a return there would leave only the lambda; the loop checks
    // it after each row.
    std::optional<RawError> error;
    std::visit(
        [&](const auto& m) {
          using P = std::remove_cvref_t<decltype(m)>;
          if constexpr (is_level_part<P>) {
            // A level value that was not given leaves its field empty and is no error. Each part
            // writes only the fields it lists, so a second part of the same record does not
            // disturb what the first one stored.
            for (const auto* level : placed_level_fields(m.members))
              (rec.*m.group).*std::get<OptText LevelArgs::*>(level->member) = pr.take_value(level->def.id);
          } else {
            using M = std::remove_reference_t<decltype(rec.*m)>;
            // A plain Text member has no way to say "not given", so it must get a value. Its row
            // should be required or have a default; otherwise leaving the argument out ends in the
            // error below.
            if constexpr (std::is_same_v<M, Text>) {
              auto v = pr.take_value(id);
              if (!v)
                error = missing_argument(id);
              else
                rec.*m = std::move(*v);
            } else if constexpr (std::is_same_v<M, OptText>) {
              // The optional is stored as it comes, so an argument left out stays distinct from
              // one given as empty text.
              rec.*m = pr.take_value(id);
            } else if constexpr (std::is_same_v<M, bool>) {
              // A flag without any result is reported as missing and not read as false: the result
              // is expected to have an entry for each flag defined, given or not.
              auto b = pr.take_flag(id);
              if (!b)
                error = missing_argument(id);
              else
                rec.*m = *b;
            } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
              // A list without values becomes an empty vector, never an error.
              rec.*m = pr.take_values(id).value_or(std::vector<std::string>{});
            } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
              // The parser has checked the digits; a text it let through always reads.
              if (auto v = pr.take_value(id)) rec.*m = parse_unsigned_text(*v);
            } else if constexpr (is_group<M>) {
              // Reads from the same parse result, since the group's ids were defined flat among
              // the record's own. An error inside the group is passed on unchanged and ends the
              // outer walk as well.
              auto group = extract_fields<M>(pr);
              if (auto* e = std::get_if<RawError>(&group))
                error = std::move(*e);
              else
                rec.*m = std::move(std::get<M>(group));
            }
          }
        },
        fld.member);
    // Leaves at the first failure, so of several missing arguments only the one highest in the
    // table is named.
    if (error) return std::move(*error);
  }
  return rec;
}

// The counterpart of extract_fields: writes the record's values into an existing JSON object under
// the argument ids, with underscores and not the long names.
template <class R>
void describe_fields(const R& rec, nlohmann::json& out) {
  for (const auto& fld : fields<R>()) {
    const std::string& id = fld.def.id;
    std::visit(
        [&](const auto& m) {
          using P = std::remove_cvref_t<decltype(m)>;
          if constexpr (is_level_part<P>) {
            // Fields without a value are left out. The test is for presence, not content, so an
            // empty text that was given is still written.
            for (const auto* level : placed_level_fields(m.members))
              if (const auto& v = (rec.*m.group).*std::get<OptText LevelArgs::*>(level->member))
                out[level->def.id] = *v;
          } else {
            using M = std::remove_cvref_t<decltype(rec.*m)>;
            if constexpr (is_group<M>) {
              // Writes into the same object, so a group's values stand beside the record's own and
              // not in an object of their own.
              describe_fields(rec.*m, out);
            } else if constexpr (std::is_same_v<M, OptText> || std::is_same_v<M, std::optional<std::uint64_t>>) {
              // Again only presence counts: a number given as 0 is written, one not given has no
              // key at all.
              if (rec.*m) out[id] = *(rec.*m);
            } else {
              // Text, flags and lists are written in every case, so a flag that is off appears as
              // false and a list without entries as an empty array.
              out[id] = rec.*m;
            }
          }
        },
        fld.member);
  }
}

// ---------------------------------------------------------------------------
// The four holders: nested subcommands built and read in their table order.

template <class Holder>
struct Nested;

// The names are matched to the alternatives of the holder's action variant by index alone. Their
// order has to follow the variant's: a swap would still compile, yet read a subcommand into the
// wrong record. A new alternative needs its name at the same index.
template <>
struct Nested<SceneCmd> {
  static constexpr std::array<std::string_view, 4> names = {"start", "stop", "list", "reload"};
};
// Bound to the order of the alternatives in OcclusionArgs::action, as above.
template <>
struct Nested<OcclusionArgs> {
  static constexpr std::array<std::string_view, 3> names = {"zone", "clear", "list"};
};
// Five names for the alternatives of CacheArgs::action, in the same order.
template <>
struct Nested<CacheArgs> {
  static constexpr std::array<std::string_view, 5> names = {"pin", "unpin", "clear", "cleanup", "list"};
};
// Likewise in step with TransportCmd::action.
template <>
struct Nested<TransportCmd> {
  static constexpr std::array<std::string_view, 5> names = {"start", "stop", "set", "status", "beats"};
};

// Adds one subcommand per index; the fold over the comma operator runs from left to right, so they
// come in table order. Nested records go through define_fields and not define_args, which means
// that a holder inside a holder is not supported here.
template <class Holder, std::size_t... I>
CommandDef define_holder(CommandDef cmd, std::index_sequence<I...>) {
  using V = decltype(Holder::action);
  (cmd.subcommands.push_back(
       define_fields<std::variant_alternative_t<I, V>>(CommandDef::named(std::string(Nested<Holder>::names[I])))),
   ...);
  // Records that the command makes no sense alone; extract_holder still checks for a missing
  // subcommand itself.
  cmd.subcommand_required = true;
  cmd.help_when_empty = true;
  return cmd;
}

// Tries the alternative at one index and has three outcomes: nullopt if the name is another
// subcommand's, else a result that holds either the filled holder or the error from reading the
// nested record. The caller goes on searching only after the first.
template <class Holder, std::size_t I>
std::optional<Extracted<Holder>> extract_nested_at(const std::string& name, ParseResult& sub) {
  if (name != Nested<Holder>::names[I]) return std::nullopt;
  using V = decltype(Holder::action);
  auto rec = extract_fields<std::variant_alternative_t<I, V>>(sub);
  // The error has to be wrapped anew, as the result type of the nested record differs from that of
  // the holder.
  if (auto* e = std::get_if<RawError>(&rec)) return Extracted<Holder>{std::move(*e)};
  // Chosen by index and not by type, so this works even if two subcommands share one record type.
  Holder h{V(std::in_place_index<I>, std::move(std::get<0>(rec)))};
  return Extracted<Holder>{std::move(h)};
}

// Finds which nested record the parsed subcommand belongs to and extracts it from the subcommand's
// own parse result, not from that of the outer command.
template <class Holder, std::size_t... I>
Extracted<Holder> extract_holder(ParseResult& pr, std::index_sequence<I...>) {
  auto sub = pr.take_sub();
  if (!sub) return RawError{ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  // The fold below tries the indices in order and skips the rest once one has answered, so at most
  // one nested record takes values from the result.
  std::optional<Extracted<Holder>> found;
  ((found ? void() : void(found = extract_nested_at<Holder, I>(sub->name, *sub))), ...);
  // May hold an error as well: the name was known but its arguments were not complete, and that
  // error goes out as it is.
  if (found) return std::move(*found);
  // Reached only when no name matched, which means that the definition used for parsing and the
  // names above disagree.
  return RawError{ParseErrorKind::InvalidSubcommand, "the subcommand '" + sub->name + "' wasn't recognized"};
}

// The switch between the two ways of handling a record. A new holder has to be added here and
// given a Nested specialisation; without the entry here it would be treated as a plain record, for
// which no table exists.
template <class Holder>
constexpr bool is_holder = std::is_same_v<Holder, SceneCmd> || std::is_same_v<Holder, OcclusionArgs> ||
                           std::is_same_v<Holder, CacheArgs> || std::is_same_v<Holder, TransportCmd>;

}  // namespace

// Names the argument by its id, not in its command-line form: for "param" the message ends in "not
// provided: param".
RawError missing_argument(std::string_view id) {
  return RawError{ParseErrorKind::MissingRequiredArgument,
                  "the following required argument was not provided: " + std::string(id)};
}

// Returns a reference to a local static, so it can be called during the initialisation of other
// statics, and the reference stays valid.
const std::string& normalize_default_text() {
  static const std::string text = "true";
  return text;
}

// Takes the command by value and returns it extended, so a caller can set the name and other
// properties first and they are kept.
template <class R>
CommandDef define_args(CommandDef cmd) {
  if constexpr (is_holder<R>) {
    // One index per alternative of the action variant; this is what define_holder expands over, so
    // the number of subcommands follows the variant and not the list of names.
    return define_holder<R>(std::move(cmd), std::make_index_sequence<std::variant_size_v<decltype(R::action)>>{});
  } else {
    cmd = define_fields<R>(std::move(cmd));
    if constexpr (std::is_same_v<R, RapidArgs>) {
      // These two concern values that begin with '-', such as -40, and are set for RapidArgs
      // alone. The other records leave both settings as they were in the command passed in.
      cmd.allow_hyphen_values = true;
      cmd.allow_negative_numbers = true;
    }
    return cmd;
  }
}

// Needs the result of parsing with the definition made for the same R: an id it does not know
// would come out as missing or simply as not given.
template <class R>
Extracted<R> extract_args(ParseResult& result) {
  if constexpr (is_holder<R>)
    return extract_holder<R>(result, std::make_index_sequence<std::variant_size_v<decltype(R::action)>>{});
  else
    return extract_fields<R>(result);
}

template <class R>
nlohmann::json describe_args(const R& rec) {
  // Starts as an object and not as null, so a record with nothing to write gives {}.
  nlohmann::json out = nlohmann::json::object();
  if constexpr (is_holder<R>) {
    std::visit(
        [&](const auto& nested) {
          using N = std::remove_cvref_t<decltype(nested)>;
          // The nested values go into an object of their own, empty if the subcommand has no
          // arguments, so the subcommand's name is written in any case.
          nlohmann::json inner = nlohmann::json::object();
          describe_fields<N>(nested, inner);
          // The active index selects the name, as it did on the way in: for SceneCmd, index 1 puts
          // the values under "stop".
          out[std::string(Nested<R>::names[rec.action.index()])] = std::move(inner);
        },
        rec.action);
  } else {
    describe_fields<R>(rec, out);
  }
  return out;
}

// The three templates are defined in this file only, so other files can link against them just for
// the records instantiated here. A record left out compiles at the place of use and fails at link
// time.
#define VELMORA_INSTANTIATE(R)                         \
  template CommandDef define_args<R>(CommandDef);      \
  template Extracted<R> extract_args<R>(ParseResult&); \
  template nlohmann::json describe_args<R>(const R&);
// The list also compiles the three walks for each record named, so a record without a table shows
// up when this file is built. A new record needs a line here besides its FIELDS table; holders and
// their nested records are listed alike.
VELMORA_INSTANTIATE(NoArgs)
VELMORA_INSTANTIATE(LoadFlags)
VELMORA_INSTANTIATE(PlayOptions)
VELMORA_INSTANTIATE(LevelArgs)
VELMORA_INSTANTIATE(PlayArgs)
VELMORA_INSTANTIATE(BatchArgs)
VELMORA_INSTANTIATE(MultiArgs)
VELMORA_INSTANTIATE(LayerArgs)
VELMORA_INSTANTIATE(RapidArgs)
VELMORA_INSTANTIATE(MusicArgs)
VELMORA_INSTANTIATE(MidiArgs)
VELMORA_INSTANTIATE(StopArgs)
VELMORA_INSTANTIATE(StopObjectArgs)
VELMORA_INSTANTIATE(CrossfadeArgs)
VELMORA_INSTANTIATE(NameArgs)
VELMORA_INSTANTIATE(EffectArgs)
VELMORA_INSTANTIATE(Vst3ParamsArgs)
VELMORA_INSTANTIATE(Vst3SetArgs)
VELMORA_INSTANTIATE(Vst3GetArgs)
VELMORA_INSTANTIATE(BusEffectArgs)
VELMORA_INSTANTIATE(BusNameArg)
VELMORA_INSTANTIATE(BusGainArgs)
VELMORA_INSTANTIATE(BusRouteArgs)
VELMORA_INSTANTIATE(BusParentArgs)
VELMORA_INSTANTIATE(BusTapArgs)
VELMORA_INSTANTIATE(SidechainSendArgs)
VELMORA_INSTANTIATE(DuckArgs)
VELMORA_INSTANTIATE(TieArgs)
VELMORA_INSTANTIATE(TieDefaultRecoverArg)
VELMORA_INSTANTIATE(LfoArgs)
VELMORA_INSTANTIATE(LfoOffArgs)
VELMORA_INSTANTIATE(TremoloArgs)
VELMORA_INSTANTIATE(AutomationArgs)
VELMORA_INSTANTIATE(AutomationOffArgs)
VELMORA_INSTANTIATE(PanArgs)
VELMORA_INSTANTIATE(PitchArgs)
VELMORA_INSTANTIATE(SceneStartArgs)
VELMORA_INSTANTIATE(SceneStopArgs)
VELMORA_INSTANTIATE(SceneCmd)
VELMORA_INSTANTIATE(ObjectArgs)
VELMORA_INSTANTIATE(LoadObjectArgs)
VELMORA_INSTANTIATE(VolumeArgs)
VELMORA_INSTANTIATE(VolumeValueArgs)
VELMORA_INSTANTIATE(RepeatDelayArgs)
VELMORA_INSTANTIATE(ListenerArgs)
VELMORA_INSTANTIATE(SpatialArgs)
VELMORA_INSTANTIATE(OcclusionTargetArg)
VELMORA_INSTANTIATE(OcclusionArgs)
VELMORA_INSTANTIATE(HrirArgs)
VELMORA_INSTANTIATE(CacheFileArg)
VELMORA_INSTANTIATE(CacheArgs)
VELMORA_INSTANTIATE(WarmCacheArgs)
VELMORA_INSTANTIATE(RenderArgs)
VELMORA_INSTANTIATE(DebugArgs)
VELMORA_INSTANTIATE(BankArg)
VELMORA_INSTANTIATE(GainManifestArgs)
VELMORA_INSTANTIATE(PresetMorphArgs)
VELMORA_INSTANTIATE(PresetArg)
VELMORA_INSTANTIATE(PresetTracksArgs)
VELMORA_INSTANTIATE(TempoArg)
VELMORA_INSTANTIATE(TransportSetArgs)
VELMORA_INSTANTIATE(TransportBeatsArg)
VELMORA_INSTANTIATE(TransportCmd)
VELMORA_INSTANTIATE(PosArgs)
VELMORA_INSTANTIATE(AnalyzeArgs)
VELMORA_INSTANTIATE(SpotifyArgs)
VELMORA_INSTANTIATE(InputStartArgs)
VELMORA_INSTANTIATE(DashboardArg)
VELMORA_INSTANTIATE(LogToXlsxArgs)
VELMORA_INSTANTIATE(SoundfontArgs)
VELMORA_INSTANTIATE(ScriptArgs)
VELMORA_INSTANTIATE(SpeakArgs)
VELMORA_INSTANTIATE(SpeakNativeArgs)
VELMORA_INSTANTIATE(SpeechNewArgs)
VELMORA_INSTANTIATE(SpeechSetArgs)
VELMORA_INSTANTIATE(SpeechVoicesArgs)
VELMORA_INSTANTIATE(NvdaArgs)
VELMORA_INSTANTIATE(SendArgs)
VELMORA_INSTANTIATE(SessionArgs)
#undef VELMORA_INSTANTIATE

}  // namespace velmora::cli

#include "bin/velmora_cli/args.hpp"

#include <type_traits>

// Every record's member-pointer variant names all member types, so the
// compiler also instantiates visits for kinds a record never holds (a
// LoadFlags member of NameArgs, say) and warns about their bounds; those
// branches are never taken.
#pragma GCC diagnostic ignored "-Warray-bounds"

namespace velmora::cli {

namespace {

template <class R>
using MemberPtr = std::variant<Text R::*, OptText R::*, bool R::*, std::vector<std::string> R::*,
                               std::optional<std::uint64_t> R::*, LoadFlags R::*, PlayOptions R::*>;

// The shared groups: records of their own whose fields a record's table
// takes in, in place, through one member.
template <class M>
constexpr bool is_group = std::is_same_v<M, LoadFlags> || std::is_same_v<M, PlayOptions>;

// One field of a record: its argument definition and where its value goes.
template <class R>
struct Field {
  ArgDef def;
  MemberPtr<R> member;
};

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string hyphenated(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// Builder of argument definitions: the value name is the id in upper case and
// the long name of an option or flag the id with '_' turned into '-'.
struct A {
  ArgDef d;
  static A pos(std::string id) {
    A a;
    a.d.value_name = upper(id);
    a.d.id = std::move(id);
    return a;
  }
  static A opt(std::string id) {
    A a = pos(std::move(id));
    a.d.long_name = hyphenated(a.d.id);
    return a;
  }
  static A flag(std::string id) {
    A a = opt(std::move(id));
    a.d.kind = ArgKind::Flag;
    return a;
  }
  A& req() {
    d.required = true;
    return *this;
  }
  A& dflt(std::string v) {
    d.default_value = std::move(v);
    return *this;
  }
  A& help(std::string h) {
    d.help = std::move(h);
    return *this;
  }
  A& shrt(char c) {
    d.short_name = c;
    return *this;
  }
  A& hidden_long(std::string name) {
    d.hidden_long_aliases.push_back(std::move(name));
    return *this;
  }
  A& list() {
    d.kind = ArgKind::TextList;
    d.value_name = "key=value";
    return *this;
  }
  A& path() {
    d.kind = ArgKind::Path;
    return *this;
  }
  A& unsigned64() {
    d.kind = ArgKind::Unsigned;
    return *this;
  }
};

A P(std::string id) { return A::pos(std::move(id)); }
A PR(std::string id) { return A::pos(std::move(id)).req(); }
A O(std::string id) { return A::opt(std::move(id)); }
A FL(std::string id) { return A::flag(std::move(id)); }

template <class R, class M>
Field<R> f(const A& a, M R::*m) {
  return Field<R>{a.d, m};
}
template <class R, class G>
  requires is_group<G>
Field<R> group_field(G R::*m) {
  return Field<R>{ArgDef{}, m};
}

template <class R>
const std::vector<Field<R>>& fields();

#define FIELDS(Record) \
  template <>          \
  const std::vector<Field<Record>>& fields<Record>()

FIELDS(NoArgs) {
  static const std::vector<Field<NoArgs>> v;
  return v;
}

FIELDS(LoadFlags) {
  using R = LoadFlags;
  static const std::vector<Field<R>> v = {
      f(O("priority"), &R::priority),
      f(O("load_timeout_ms").unsigned64(), &R::load_timeout_ms),
      f(FL("stream"), &R::stream),
      f(FL("no_stream"), &R::no_stream),
  };
  return v;
}

FIELDS(PlayOptions) {
  using R = PlayOptions;
  static const std::vector<Field<R>> v = {
      f(O("lfo_preset"), &R::lfo_preset),
      f(O("automation_preset"), &R::automation_preset),
      f(O("effect_preset"), &R::effect_preset),
      f(O("stretch"), &R::stretch),
      f(O("formant"), &R::formant),
      f(FL("stop_on_invalid"), &R::stop_on_invalid),
      f(FL("allow_invalid"), &R::allow_invalid),
  };
  return v;
}

FIELDS(PlayArgs) {
  using R = PlayArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(PR("file"), &R::file),
      f(P("volume"), &R::volume),
      f(P("fadein"), &R::fadein),
      f(P("pan"), &R::pan),
      f(P("pitch"), &R::pitch),
      f(P("duration"), &R::duration),
      f(P("repeat_delay"), &R::repeat_delay),
      f(P("start_at"), &R::start_at),
      f(P("loop_start"), &R::loop_start),
      f(P("loop_end"), &R::loop_end),
      f(P("reverse"), &R::reverse),
      f(FL("replace"), &R::replace),
      f(FL("replace_on_end").hidden_long("repick"), &R::replace_on_end),
      f(FL("randomize").shrt('r'), &R::randomize),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

FIELDS(BatchArgs) {
  using R = BatchArgs;
  static const std::vector<Field<R>> v = {
      f(PR("input").help("Compact or JSON list of tracks"), &R::input),
      f(O("effect_preset"), &R::effect_preset),
      f(FL("stop_on_invalid"), &R::stop_on_invalid),
      f(FL("allow_invalid"), &R::allow_invalid),
      f(FL("randomize").shrt('r'), &R::randomize),
  };
  return v;
}

FIELDS(MultiArgs) {
  using R = MultiArgs;
  static const std::vector<Field<R>> v = {
      f(PR("input").help("JSON array of loop definitions"), &R::input),
      f(FL("randomize").shrt('r'), &R::randomize),
  };
  return v;
}

FIELDS(LayerArgs) {
  using R = LayerArgs;
  static const std::vector<Field<R>> v = {
      f(PR("base_name"), &R::base_name),
      f(PR("pattern"), &R::pattern),
      f(P("volume"), &R::volume),
      f(P("fadein"), &R::fadein),
      f(P("pan"), &R::pan),
      f(P("pitch"), &R::pitch),
      f(P("duration"), &R::duration),
      f(P("repeat_delay"), &R::repeat_delay),
      f(P("start_at"), &R::start_at),
      f(P("loop_start"), &R::loop_start),
      f(P("loop_end"), &R::loop_end),
      f(P("reverse"), &R::reverse),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

FIELDS(RapidArgs) {
  using R = RapidArgs;
  static const std::vector<Field<R>> v = {
      f(PR("base_name"), &R::base_name),
      f(PR("pattern"), &R::pattern),
      f(PR("interval"), &R::interval),
      f(P("volume"), &R::volume),
      f(P("fadein"), &R::fadein),
      f(P("pan"), &R::pan),
      f(P("pitch"), &R::pitch),
      f(P("duration"), &R::duration),
      f(O("duration_track"), &R::duration_track),
      f(P("start_at"), &R::start_at),
      f(P("loop_start"), &R::loop_start),
      f(P("loop_end"), &R::loop_end),
      f(P("reverse"), &R::reverse),
      f(FL("replace"), &R::replace),
      f(O("replace_fill"), &R::replace_fill),
      f(FL("randomize").shrt('r'), &R::randomize),
      group_field(&R::play_options),
      f(O("min_db"), &R::min_db),
      f(O("rearm_db"), &R::rearm_db),
      f(O("hold_ms"), &R::hold_ms),
      f(O("retie_on_recover"), &R::retie_on_recover),
      f(O("recover"), &R::recover),
      f(O("tie_fade_ms"), &R::tie_fade_ms),
      f(O("cascade"), &R::cascade),
      f(O("stop_on_mute"), &R::stop_on_mute),
      f(O("target_gain"), &R::target_gain),
      f(O("recover_curve"), &R::recover_curve),
      f(O("gate_scheduler_only"), &R::gate_scheduler_only),
      f(O("linger_ms"), &R::linger_ms),
      f(O("parents"), &R::parents),
      f(O("parent_logic"), &R::parent_logic),
      group_field(&R::load_flags),
  };
  return v;
}

FIELDS(MusicArgs) {
  using R = MusicArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(PR("intro"), &R::intro),
      f(PR("main"), &R::main),
      f(P("outro").dflt(""), &R::outro),
      f(P("volume"), &R::volume),
      f(P("fadein"), &R::fadein),
      f(P("pan"), &R::pan),
      f(P("pitch"), &R::pitch),
      f(P("duration"), &R::duration),
      f(P("loop_main"), &R::loop_main),
      f(P("reverse"), &R::reverse),
      f(FL("replace"), &R::replace),
      f(FL("randomize").shrt('r'), &R::randomize),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

FIELDS(MidiArgs) {
  using R = MidiArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(PR("midi_file"), &R::midi_file),
      f(PR("soundfont"), &R::soundfont),
      f(P("volume"), &R::volume),
      f(P("fadein"), &R::fadein),
      f(P("pan"), &R::pan),
      f(P("transpose"), &R::transpose),
      f(P("duration"), &R::duration),
      f(P("loop_flag"), &R::loop_flag),
      f(P("midi_channel"), &R::midi_channel),
      f(P("velocity_scale"), &R::velocity_scale),
      f(P("cc_volume"), &R::cc_volume),
      f(P("tempo"), &R::tempo),
      f(P("tail_seconds"), &R::tail_seconds),
      f(P("limiter"), &R::limiter),
      f(P("reverb_room"), &R::reverb_room),
      f(P("reverb_damp"), &R::reverb_damp),
      f(P("reverb_mix"), &R::reverb_mix),
      f(P("export"), &R::export_),
      f(FL("replace"), &R::replace),
      f(FL("randomize"), &R::randomize),
      group_field(&R::play_options),
      group_field(&R::load_flags),
  };
  return v;
}

FIELDS(StopArgs) {
  using R = StopArgs;
  static const std::vector<Field<R>> v = {
      f(P("name").dflt("all").help("Track name or \"all\" (defaults to all)"), &R::name),
      f(P("fadeout").help("Optional fadeout seconds (positional)"), &R::fadeout),
      f(FL("soft").help("Soft stop flag (also accepts --soft)"), &R::soft),
  };
  return v;
}

FIELDS(StopObjectArgs) {
  using R = StopObjectArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(P("option"), &R::option),
      f(P("fadeout"), &R::fadeout),
      f(FL("soft"), &R::soft),
  };
  return v;
}

FIELDS(CrossfadeArgs) {
  using R = CrossfadeArgs;
  static const std::vector<Field<R>> v = {
      f(PR("from"), &R::from),
      f(PR("to"), &R::to),
      f(PR("to_file"), &R::to_file),
      f(P("duration"), &R::duration),
      f(P("volume"), &R::volume),
      f(P("pan"), &R::pan),
      f(P("pitch"), &R::pitch),
      f(P("loop_flag"), &R::loop_flag),
      f(P("start_at"), &R::start_at),
      f(P("loop_start"), &R::loop_start),
      f(P("loop_end"), &R::loop_end),
      f(P("reverse"), &R::reverse),
      f(FL("force").shrt('f'), &R::force),
      f(O("to_object"), &R::to_object),
      f(O("to_option"), &R::to_option),
      f(O("from_object"), &R::from_object),
      f(O("from_option"), &R::from_option),
      group_field(&R::load_flags),
      f(O("effect_preset"), &R::effect_preset),
  };
  return v;
}

FIELDS(NameArgs) {
  using R = NameArgs;
  static const std::vector<Field<R>> v = {
      f(P("name").dflt("all").help("Track name or pattern (defaults to \"all\")"), &R::name),
  };
  return v;
}

FIELDS(EffectArgs) {
  using R = EffectArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(PR("effect"), &R::effect),
      f(P("params").list(), &R::params),
  };
  return v;
}

FIELDS(Vst3ParamsArgs) {
  using R = Vst3ParamsArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name)};
  return v;
}

FIELDS(Vst3SetArgs) {
  using R = Vst3SetArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(O("param").shrt('p').req().help("Parameter name or index"), &R::param),
      f(O("value").shrt('v').req().help("Normalized value 0..1"), &R::value),
  };
  return v;
}

FIELDS(Vst3GetArgs) {
  using R = Vst3GetArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(O("param").shrt('p').req().help("Parameter name or index"), &R::param),
  };
  return v;
}

FIELDS(BusEffectArgs) {
  using R = BusEffectArgs;
  static const std::vector<Field<R>> v = {
      f(PR("bus"), &R::bus),
      f(PR("effect"), &R::effect),
      f(P("params").list(), &R::params),
  };
  return v;
}

FIELDS(BusNameArg) {
  using R = BusNameArg;
  static const std::vector<Field<R>> v = {f(PR("bus"), &R::bus)};
  return v;
}

FIELDS(BusGainArgs) {
  using R = BusGainArgs;
  static const std::vector<Field<R>> v = {f(PR("bus"), &R::bus), f(PR("volume"), &R::volume)};
  return v;
}

FIELDS(BusRouteArgs) {
  using R = BusRouteArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("bus"), &R::bus)};
  return v;
}

FIELDS(BusParentArgs) {
  using R = BusParentArgs;
  static const std::vector<Field<R>> v = {f(PR("bus"), &R::bus), f(P("parent"), &R::parent)};
  return v;
}

FIELDS(BusTapArgs) {
  using R = BusTapArgs;
  static const std::vector<Field<R>> v = {f(PR("bus"), &R::bus), f(PR("file"), &R::file),
                                          f(O("frames"), &R::frames)};
  return v;
}

FIELDS(SidechainSendArgs) {
  using R = SidechainSendArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("bus"), &R::bus)};
  return v;
}

FIELDS(DuckArgs) {
  using R = DuckArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),          f(PR("bus"), &R::bus),
      f(O("threshold"), &R::threshold), f(O("ratio"), &R::ratio),
      f(O("attack_ms"), &R::attack_ms), f(O("release_ms"), &R::release_ms),
      f(O("min_gain"), &R::min_gain),
  };
  return v;
}

FIELDS(TieArgs) {
  using R = TieArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),
      f(PR("to"), &R::to),
      f(P("min_db"), &R::min_db),
      f(P("rearm_db"), &R::rearm_db),
      f(P("hold_ms"), &R::hold_ms),
      f(P("retie_on_recover"), &R::retie_on_recover),
      f(P("recover"), &R::recover),
      f(P("tie_fade_ms"), &R::tie_fade_ms),
      f(P("cascade"), &R::cascade),
      f(P("stop_on_mute"), &R::stop_on_mute),
      f(P("target_gain"), &R::target_gain),
      f(P("recover_curve"), &R::recover_curve),
      f(P("gate_scheduler_only"), &R::gate_scheduler_only),
      f(P("linger_ms"), &R::linger_ms),
      f(P("parents"), &R::parents),
      f(P("parent_logic"), &R::parent_logic),
  };
  return v;
}

FIELDS(TieDefaultRecoverArg) {
  using R = TieDefaultRecoverArg;
  static const std::vector<Field<R>> v = {f(PR("mode"), &R::mode)};
  return v;
}

FIELDS(LfoArgs) {
  using R = LfoArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name),   f(PR("param"), &R::param),
                                          f(PR("shape"), &R::shape), f(PR("speed"), &R::speed),
                                          f(PR("min"), &R::min),     f(PR("max"), &R::max)};
  return v;
}

FIELDS(LfoOffArgs) {
  using R = LfoOffArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("param"), &R::param)};
  return v;
}

FIELDS(TremoloArgs) {
  using R = TremoloArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("depth"), &R::depth),
                                          f(PR("speed"), &R::speed)};
  return v;
}

FIELDS(AutomationArgs) {
  using R = AutomationArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("param"), &R::param),
                                          f(PR("file"), &R::file), f(P("loop_flag"), &R::loop_flag)};
  return v;
}

FIELDS(AutomationOffArgs) {
  using R = AutomationOffArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("param"), &R::param)};
  return v;
}

FIELDS(PanArgs) {
  using R = PanArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("pan"), &R::pan),
                                          f(P("duration"), &R::duration)};
  return v;
}

FIELDS(PitchArgs) {
  using R = PitchArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("semitones"), &R::semitones),
                                          f(P("duration"), &R::duration)};
  return v;
}

FIELDS(SceneStartArgs) {
  using R = SceneStartArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(O("file"), &R::file)};
  return v;
}

FIELDS(SceneStopArgs) {
  using R = SceneStopArgs;
  static const std::vector<Field<R>> v = {f(P("name").dflt(""), &R::name)};
  return v;
}

FIELDS(ObjectArgs) {
  using R = ObjectArgs;
  static const std::vector<Field<R>> v = {f(PR("target"), &R::target), f(O("option"), &R::option),
                                          f(O("name_override"), &R::name_override)};
  return v;
}

FIELDS(LoadObjectArgs) {
  using R = LoadObjectArgs;
  static const std::vector<Field<R>> v = {f(PR("file"), &R::file), f(O("name"), &R::name)};
  return v;
}

FIELDS(VolumeArgs) {
  using R = VolumeArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("volume"), &R::volume)};
  return v;
}

FIELDS(VolumeValueArgs) {
  using R = VolumeValueArgs;
  static const std::vector<Field<R>> v = {f(PR("volume"), &R::volume)};
  return v;
}

FIELDS(RepeatDelayArgs) {
  using R = RepeatDelayArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("repeat_delay"), &R::repeat_delay)};
  return v;
}

FIELDS(ListenerArgs) {
  using R = ListenerArgs;
  static const std::vector<Field<R>> v = {f(PR("x"), &R::x), f(PR("y"), &R::y), f(PR("z"), &R::z),
                                          f(O("yaw"), &R::yaw), f(O("pitch"), &R::pitch)};
  return v;
}

FIELDS(SpatialArgs) {
  using R = SpatialArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(O("mode"), &R::mode),
                                          f(O("air"), &R::air),    f(O("occlusion"), &R::occlusion),
                                          f(O("x"), &R::x),        f(O("y"), &R::y),
                                          f(O("z"), &R::z)};
  return v;
}

FIELDS(OcclusionTargetArg) {
  using R = OcclusionTargetArg;
  static const std::vector<Field<R>> v = {f(PR("target"), &R::target)};
  return v;
}

FIELDS(HrirArgs) {
  using R = HrirArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(O("file"), &R::file)};
  return v;
}

FIELDS(CacheFileArg) {
  using R = CacheFileArg;
  static const std::vector<Field<R>> v = {f(PR("file"), &R::file)};
  return v;
}

FIELDS(WarmCacheArgs) {
  using R = WarmCacheArgs;
  static const std::vector<Field<R>> v = {f(PR("pattern"), &R::pattern), f(P("limit"), &R::limit)};
  return v;
}

FIELDS(RenderArgs) {
  using R = RenderArgs;
  static const std::vector<Field<R>> v = {
      f(PR("out"), &R::out),
      f(PR("plays"), &R::plays),
      f(O("stems"), &R::stems),
      f(FL("normalize").dflt(normalize_default_text()), &R::normalize),
      f(O("lufs"), &R::lufs),
      f(O("bit_depth"), &R::bit_depth),
  };
  return v;
}

FIELDS(DebugArgs) {
  using R = DebugArgs;
  static const std::vector<Field<R>> v = {f(P("path"), &R::path)};
  return v;
}

FIELDS(BankArg) {
  using R = BankArg;
  static const std::vector<Field<R>> v = {f(PR("path"), &R::path)};
  return v;
}

FIELDS(GainManifestArgs) {
  using R = GainManifestArgs;
  static const std::vector<Field<R>> v = {f(PR("pattern"), &R::pattern), f(PR("out"), &R::out),
                                          f(P("target_lufs"), &R::target_lufs)};
  return v;
}

FIELDS(PresetMorphArgs) {
  using R = PresetMorphArgs;
  static const std::vector<Field<R>> v = {f(PR("file"), &R::file), f(PR("duration"), &R::duration)};
  return v;
}

FIELDS(PresetArg) {
  using R = PresetArg;
  static const std::vector<Field<R>> v = {f(PR("file"), &R::file)};
  return v;
}

FIELDS(PresetTracksArgs) {
  using R = PresetTracksArgs;
  static const std::vector<Field<R>> v = {f(PR("file"), &R::file), f(PR("pattern"), &R::pattern)};
  return v;
}

FIELDS(TempoArg) {
  using R = TempoArg;
  static const std::vector<Field<R>> v = {f(PR("bpm"), &R::bpm)};
  return v;
}

FIELDS(TransportSetArgs) {
  using R = TransportSetArgs;
  static const std::vector<Field<R>> v = {f(PR("seconds"), &R::seconds)};
  return v;
}

FIELDS(TransportBeatsArg) {
  using R = TransportBeatsArg;
  static const std::vector<Field<R>> v = {f(P("sig_top"), &R::sig_top), f(P("sig_bottom"), &R::sig_bottom)};
  return v;
}

FIELDS(PosArgs) {
  using R = PosArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(PR("x"), &R::x), f(PR("z"), &R::z),
                                          f(O("y").dflt("0.0"), &R::y)};
  return v;
}

FIELDS(AnalyzeArgs) {
  using R = AnalyzeArgs;
  static const std::vector<Field<R>> v = {f(PR("pattern"), &R::pattern), f(P("limit"), &R::limit)};
  return v;
}

FIELDS(SpotifyArgs) {
  using R = SpotifyArgs;
  static const std::vector<Field<R>> v = {f(PR("verb"), &R::verb), f(O("volume"), &R::volume)};
  return v;
}

FIELDS(InputStartArgs) {
  using R = InputStartArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),         f(PR("out"), &R::out),
      f(P("duration"), &R::duration),  f(P("device"), &R::device),
      f(P("monitor_gain"), &R::monitor_gain), f(O("format"), &R::format),
      f(P("buffer"), &R::buffer),
  };
  return v;
}

FIELDS(DashboardArg) {
  using R = DashboardArg;
  static const std::vector<Field<R>> v = {f(O("refresh").dflt("0.5"), &R::refresh)};
  return v;
}

FIELDS(LogToXlsxArgs) {
  using R = LogToXlsxArgs;
  static const std::vector<Field<R>> v = {f(PR("log_path"), &R::log_path), f(PR("out"), &R::out)};
  return v;
}

FIELDS(SoundfontArgs) {
  using R = SoundfontArgs;
  static const std::vector<Field<R>> v = {f(PR("path"), &R::path)};
  return v;
}

FIELDS(ScriptArgs) {
  using R = ScriptArgs;
  static const std::vector<Field<R>> v = {f(PR("target"), &R::target)};
  return v;
}

FIELDS(SpeakArgs) {
  using R = SpeakArgs;
  static const std::vector<Field<R>> v = {
      f(PR("name"), &R::name),          f(PR("text"), &R::text),
      f(O("voice"), &R::voice),         f(O("rate"), &R::rate),
      f(FL("interrupt"), &R::interrupt), f(FL("uninterruptible"), &R::uninterruptible),
  };
  return v;
}

FIELDS(SpeakNativeArgs) {
  using R = SpeakNativeArgs;
  static const std::vector<Field<R>> v = {
      f(P("name").dflt("native_speech"), &R::name),
      f(PR("text"), &R::text),
      f(O("voice"), &R::voice),
      f(O("rate"), &R::rate),
      f(FL("interrupt"), &R::interrupt),
      f(FL("uninterruptible"), &R::uninterruptible),
  };
  return v;
}

FIELDS(SpeechNewArgs) {
  using R = SpeechNewArgs;
  static const std::vector<Field<R>> v = {f(O("name"), &R::name), f(O("voice"), &R::voice),
                                          f(O("rate"), &R::rate)};
  return v;
}

FIELDS(SpeechSetArgs) {
  using R = SpeechSetArgs;
  static const std::vector<Field<R>> v = {f(PR("name"), &R::name), f(O("voice"), &R::voice),
                                          f(O("rate"), &R::rate)};
  return v;
}

FIELDS(SpeechVoicesArgs) {
  using R = SpeechVoicesArgs;
  static const std::vector<Field<R>> v = {f(PR("out"), &R::out)};
  return v;
}

FIELDS(NvdaArgs) {
  using R = NvdaArgs;
  static const std::vector<Field<R>> v = {f(PR("text"), &R::text), f(FL("interrupt").shrt('i'), &R::interrupt)};
  return v;
}

FIELDS(SendArgs) {
  using R = SendArgs;
  static const std::vector<Field<R>> v = {
      f(PR("action").help("Action name sent as {\"action\": <action>, ...}"), &R::action),
      f(P("kv").list().help("key=value pairs appended to the payload (numbers/bools parsed)"), &R::kv),
  };
  return v;
}

FIELDS(SessionArgs) {
  using R = SessionArgs;
  static const std::vector<Field<R>> v = {
      f(O("file").path().help("Optional file with one JSON command per line; defaults to stdin"), &R::file),
  };
  return v;
}

#undef FIELDS

// How many arguments a record defines, its groups' arguments included.
template <class R>
std::size_t arg_count() {
  std::size_t n = 0;
  for (const auto& fld : fields<R>()) {
    std::visit(
        [&](auto m) {
          using M = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
          if constexpr (is_group<M>)
            n += arg_count<M>();
          else
            ++n;
        },
        fld.member);
  }
  return n;
}

template <class R>
CommandDef define_fields(CommandDef cmd) {
  cmd.args.reserve(cmd.args.size() + arg_count<R>());
  for (const auto& fld : fields<R>()) {
    std::visit(
        [&](auto m) {
          using M = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
          if constexpr (is_group<M>)
            cmd = define_fields<M>(std::move(cmd));
          else
            cmd.args.push_back(fld.def);
        },
        fld.member);
  }
  return cmd;
}

template <class R>
Extracted<R> extract_fields(ParseResult& pr) {
  R rec{};
  for (const auto& fld : fields<R>()) {
    const std::string& id = fld.def.id;
    std::optional<RawError> error;
    std::visit(
        [&](auto m) {
          using M = std::remove_reference_t<decltype(rec.*m)>;
          if constexpr (std::is_same_v<M, Text>) {
            auto v = pr.take_value(id);
            if (!v)
              error = missing_argument(id);
            else
              rec.*m = std::move(*v);
          } else if constexpr (std::is_same_v<M, OptText>) {
            rec.*m = pr.take_value(id);
          } else if constexpr (std::is_same_v<M, bool>) {
            auto b = pr.take_flag(id);
            if (!b)
              error = missing_argument(id);
            else
              rec.*m = *b;
          } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
            rec.*m = pr.take_values(id).value_or(std::vector<std::string>{});
          } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
            // The parser has checked the digits; a text it let through always reads.
            if (auto v = pr.take_value(id)) rec.*m = parse_unsigned_text(*v);
          } else if constexpr (is_group<M>) {
            auto group = extract_fields<M>(pr);
            if (auto* e = std::get_if<RawError>(&group))
              error = std::move(*e);
            else
              rec.*m = std::move(std::get<M>(group));
          }
        },
        fld.member);
    if (error) return std::move(*error);
  }
  return rec;
}

template <class R>
void describe_fields(const R& rec, nlohmann::json& out) {
  for (const auto& fld : fields<R>()) {
    const std::string& id = fld.def.id;
    std::visit(
        [&](auto m) {
          using M = std::remove_cvref_t<decltype(rec.*m)>;
          if constexpr (is_group<M>) {
            describe_fields(rec.*m, out);
          } else if constexpr (std::is_same_v<M, OptText> || std::is_same_v<M, std::optional<std::uint64_t>>) {
            if (rec.*m) out[id] = *(rec.*m);
          } else {
            out[id] = rec.*m;
          }
        },
        fld.member);
  }
}

// ---------------------------------------------------------------------------
// The four holders: nested subcommands built and read in their table order.

template <class Holder>
struct Nested;

template <>
struct Nested<SceneCmd> {
  static constexpr std::array<std::string_view, 4> names = {"start", "stop", "list", "reload"};
};
template <>
struct Nested<OcclusionArgs> {
  static constexpr std::array<std::string_view, 3> names = {"zone", "clear", "list"};
};
template <>
struct Nested<CacheArgs> {
  static constexpr std::array<std::string_view, 5> names = {"pin", "unpin", "clear", "cleanup", "list"};
};
template <>
struct Nested<TransportCmd> {
  static constexpr std::array<std::string_view, 5> names = {"start", "stop", "set", "status", "beats"};
};

template <class Holder, std::size_t... I>
CommandDef define_holder(CommandDef cmd, std::index_sequence<I...>) {
  using V = decltype(Holder::action);
  (cmd.subcommands.push_back(
       define_fields<std::variant_alternative_t<I, V>>(CommandDef::named(std::string(Nested<Holder>::names[I])))),
   ...);
  cmd.subcommand_required = true;
  cmd.help_when_empty = true;
  return cmd;
}

template <class Holder, std::size_t I>
std::optional<Extracted<Holder>> extract_nested_at(const std::string& name, ParseResult& sub) {
  if (name != Nested<Holder>::names[I]) return std::nullopt;
  using V = decltype(Holder::action);
  auto rec = extract_fields<std::variant_alternative_t<I, V>>(sub);
  if (auto* e = std::get_if<RawError>(&rec)) return Extracted<Holder>{std::move(*e)};
  Holder h{V(std::in_place_index<I>, std::move(std::get<0>(rec)))};
  return Extracted<Holder>{std::move(h)};
}

template <class Holder, std::size_t... I>
Extracted<Holder> extract_holder(ParseResult& pr, std::index_sequence<I...>) {
  auto sub = pr.take_sub();
  if (!sub) return RawError{ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  std::optional<Extracted<Holder>> found;
  ((found ? void() : void(found = extract_nested_at<Holder, I>(sub->name, *sub))), ...);
  if (found) return std::move(*found);
  return RawError{ParseErrorKind::InvalidSubcommand, "the subcommand '" + sub->name + "' wasn't recognized"};
}

template <class Holder>
constexpr bool is_holder = std::is_same_v<Holder, SceneCmd> || std::is_same_v<Holder, OcclusionArgs> ||
                           std::is_same_v<Holder, CacheArgs> || std::is_same_v<Holder, TransportCmd>;

}  // namespace

RawError missing_argument(std::string_view id) {
  return RawError{ParseErrorKind::MissingRequiredArgument,
                  "the following required argument was not provided: " + std::string(id)};
}

const std::string& normalize_default_text() {
  static const std::string text = "true";
  return text;
}

template <class R>
CommandDef define_args(CommandDef cmd) {
  if constexpr (is_holder<R>) {
    return define_holder<R>(std::move(cmd),
                            std::make_index_sequence<std::variant_size_v<decltype(R::action)>>{});
  } else {
    cmd = define_fields<R>(std::move(cmd));
    if constexpr (std::is_same_v<R, RapidArgs>) {
      cmd.allow_hyphen_values = true;
      cmd.allow_negative_numbers = true;
    }
    return cmd;
  }
}

template <class R>
Extracted<R> extract_args(ParseResult& result) {
  if constexpr (is_holder<R>)
    return extract_holder<R>(result, std::make_index_sequence<std::variant_size_v<decltype(R::action)>>{});
  else
    return extract_fields<R>(result);
}

template <class R>
nlohmann::json describe_args(const R& rec) {
  nlohmann::json out = nlohmann::json::object();
  if constexpr (is_holder<R>) {
    std::visit(
        [&](const auto& nested) {
          using N = std::remove_cvref_t<decltype(nested)>;
          nlohmann::json inner = nlohmann::json::object();
          describe_fields<N>(nested, inner);
          out[std::string(Nested<R>::names[rec.action.index()])] = std::move(inner);
        },
        rec.action);
  } else {
    describe_fields<R>(rec, out);
  }
  return out;
}

#define VELMORA_INSTANTIATE(R)                                 \
  template CommandDef define_args<R>(CommandDef);              \
  template Extracted<R> extract_args<R>(ParseResult&);         \
  template nlohmann::json describe_args<R>(const R&);
VELMORA_INSTANTIATE(NoArgs)
VELMORA_INSTANTIATE(LoadFlags)
VELMORA_INSTANTIATE(PlayOptions)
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

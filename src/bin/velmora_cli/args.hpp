#pragma once
// The client's argument records: one plain record per kind of subcommand
// arguments. Every value stays the text the user typed (absent when an
// optional argument was not given); only `load_timeout_ms` is a number. The
// request builders interpret the texts.
//
// Each record has a definition (the arguments it adds to a subcommand) and an
// extraction (the record built from a parse result); both walk the one field
// table of the record in args.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/velmora_cli/grammar.hpp"

namespace velmora::cli {

using Text = std::string;
using OptText = std::optional<std::string>;

struct NoArgs {
  bool operator==(const NoArgs&) const = default;
};

struct LoadFlags {
  OptText priority;
  std::optional<std::uint64_t> load_timeout_ms;
  bool stream = false;
  bool no_stream = false;
  bool operator==(const LoadFlags&) const = default;
};

// The options every track-starting subcommand (play, loop, background,
// layer, rapid, music, midi) takes after its own: presets, time stretch and
// formant, and the stop-on-invalid pair. Declared once; each record carries
// it as `play_options`, and its arguments stand where the record's table
// names the group.
struct PlayOptions {
  OptText lfo_preset, automation_preset, effect_preset, stretch, formant;
  bool stop_on_invalid = false, allow_invalid = false;
  bool operator==(const PlayOptions&) const = default;
};

// The level group of the track-starting subcommands (play, loop, background,
// layer, rapid, music, crossfade): volume, fade-in, pan, pitch, play
// duration, start offset, loop points and direction, all positional.
// Declared once, with one field table; each record carries it as `levels`,
// and its table places the parts of the group it takes where they stand
// among its own positionals (play: the levels, then repeat_delay, then the
// span). Fields a record does not place stay absent.
struct LevelArgs {
  OptText volume, fadein, pan, pitch, duration, start_at, loop_start, loop_end, reverse;
  bool operator==(const LevelArgs&) const = default;
};

struct PlayArgs {
  Text name, file;
  LevelArgs levels;
  OptText repeat_delay;
  bool replace = false, replace_on_end = false, randomize = false;
  PlayOptions play_options;
  LoadFlags load_flags;
  bool operator==(const PlayArgs&) const = default;
};

struct BatchArgs {
  Text input;
  OptText effect_preset;
  bool stop_on_invalid = false, allow_invalid = false, randomize = false;
  bool operator==(const BatchArgs&) const = default;
};

struct MultiArgs {
  Text input;
  bool randomize = false;
  bool operator==(const MultiArgs&) const = default;
};

struct LayerArgs {
  Text base_name, pattern;
  LevelArgs levels;
  OptText repeat_delay;
  PlayOptions play_options;
  LoadFlags load_flags;
  bool operator==(const LayerArgs&) const = default;
};

struct RapidArgs {
  Text base_name, pattern, interval;
  LevelArgs levels;
  OptText duration_track;
  bool replace = false;
  OptText replace_fill;
  bool randomize = false;
  PlayOptions play_options;
  OptText min_db, rearm_db, hold_ms, retie_on_recover, recover, tie_fade_ms, cascade, stop_on_mute, target_gain,
      recover_curve, gate_scheduler_only, linger_ms, parents, parent_logic;
  LoadFlags load_flags;
  bool operator==(const RapidArgs&) const = default;
};

struct MusicArgs {
  Text name, intro, main, outro;
  LevelArgs levels;  // without start_at and the loop points
  OptText loop_main;
  bool replace = false, randomize = false;
  PlayOptions play_options;
  LoadFlags load_flags;
  bool operator==(const MusicArgs&) const = default;
};

struct MidiArgs {
  Text name, midi_file, soundfont;
  OptText volume, fadein, pan, transpose, duration, loop_flag, midi_channel, velocity_scale, cc_volume, tempo,
      tail_seconds, limiter, reverb_room, reverb_damp, reverb_mix, export_;
  bool replace = false, randomize = false;
  PlayOptions play_options;
  LoadFlags load_flags;
  bool operator==(const MidiArgs&) const = default;
};

struct StopArgs {
  Text name;
  OptText fadeout;
  bool soft = false;
  bool operator==(const StopArgs&) const = default;
};

struct StopObjectArgs {
  Text name;
  OptText option, fadeout;
  bool soft = false;
  bool operator==(const StopObjectArgs&) const = default;
};

struct CrossfadeArgs {
  Text from, to, to_file;
  LevelArgs levels;  // without fadein
  OptText loop_flag;
  bool force = false;
  OptText to_object, to_option, from_object, from_option;
  LoadFlags load_flags;
  OptText effect_preset;
  bool operator==(const CrossfadeArgs&) const = default;
};

struct NameArgs {
  Text name;
  bool operator==(const NameArgs&) const = default;
};

struct EffectArgs {
  Text name, effect;
  std::vector<std::string> params;
  bool operator==(const EffectArgs&) const = default;
};

struct Vst3ParamsArgs {
  Text name;
  bool operator==(const Vst3ParamsArgs&) const = default;
};

struct Vst3SetArgs {
  Text name, param, value;
  bool operator==(const Vst3SetArgs&) const = default;
};

struct Vst3GetArgs {
  Text name, param;
  bool operator==(const Vst3GetArgs&) const = default;
};

struct BusEffectArgs {
  Text bus, effect;
  std::vector<std::string> params;
  bool operator==(const BusEffectArgs&) const = default;
};

struct BusNameArg {
  Text bus;
  bool operator==(const BusNameArg&) const = default;
};

struct BusGainArgs {
  Text bus, volume;
  bool operator==(const BusGainArgs&) const = default;
};

struct BusRouteArgs {
  Text name, bus;
  bool operator==(const BusRouteArgs&) const = default;
};

struct BusParentArgs {
  Text bus;
  OptText parent;
  bool operator==(const BusParentArgs&) const = default;
};

struct BusTapArgs {
  Text bus, file;
  OptText frames;
  bool operator==(const BusTapArgs&) const = default;
};

struct SidechainSendArgs {
  Text name, bus;
  bool operator==(const SidechainSendArgs&) const = default;
};

struct DuckArgs {
  Text name, bus;
  OptText threshold, ratio, attack_ms, release_ms, min_gain;
  bool operator==(const DuckArgs&) const = default;
};

struct TieArgs {
  Text name, to;
  OptText min_db, rearm_db, hold_ms, retie_on_recover, recover, tie_fade_ms, cascade, stop_on_mute, target_gain,
      recover_curve, gate_scheduler_only, linger_ms, parents, parent_logic;
  bool operator==(const TieArgs&) const = default;
};

struct TieDefaultRecoverArg {
  Text mode;
  bool operator==(const TieDefaultRecoverArg&) const = default;
};

struct LfoArgs {
  Text name, param, shape, speed, min, max;
  bool operator==(const LfoArgs&) const = default;
};

struct LfoOffArgs {
  Text name, param;
  bool operator==(const LfoOffArgs&) const = default;
};

struct TremoloArgs {
  Text name, depth, speed;
  bool operator==(const TremoloArgs&) const = default;
};

struct AutomationArgs {
  Text name, param, file;
  OptText loop_flag;
  bool operator==(const AutomationArgs&) const = default;
};

struct AutomationOffArgs {
  Text name, param;
  bool operator==(const AutomationOffArgs&) const = default;
};

struct PanArgs {
  Text name, pan;
  OptText duration;
  bool operator==(const PanArgs&) const = default;
};

struct PitchArgs {
  Text name, semitones;
  OptText duration;
  bool operator==(const PitchArgs&) const = default;
};

struct SceneStartArgs {
  Text name;
  OptText file;
  bool operator==(const SceneStartArgs&) const = default;
};

struct SceneStopArgs {
  Text name;
  bool operator==(const SceneStopArgs&) const = default;
};

// The nested choice of `scene`, in the order start, stop, list, reload.
struct SceneCmd {
  enum Kind : std::size_t { Start, Stop, List, Reload };
  std::variant<SceneStartArgs, SceneStopArgs, NoArgs, SceneStartArgs> action;
  bool operator==(const SceneCmd&) const = default;
};

struct ObjectArgs {
  Text target;
  OptText option, name_override;
  bool operator==(const ObjectArgs&) const = default;
};

struct LoadObjectArgs {
  Text file;
  OptText name;
  bool operator==(const LoadObjectArgs&) const = default;
};

struct VolumeArgs {
  Text name, volume;
  bool operator==(const VolumeArgs&) const = default;
};

struct VolumeValueArgs {
  Text volume;
  bool operator==(const VolumeValueArgs&) const = default;
};

struct RepeatDelayArgs {
  Text name, repeat_delay;
  bool operator==(const RepeatDelayArgs&) const = default;
};

struct ListenerArgs {
  Text x, y, z;
  OptText yaw, pitch;
  bool operator==(const ListenerArgs&) const = default;
};

struct SpatialArgs {
  Text name;
  OptText mode, air, occlusion, x, y, z;
  bool operator==(const SpatialArgs&) const = default;
};

struct OcclusionTargetArg {
  Text target;
  bool operator==(const OcclusionTargetArg&) const = default;
};

// The nested choice of `occlusion`: zone (with its target), clear, list.
struct OcclusionArgs {
  enum Kind : std::size_t { Zone, Clear, List };
  std::variant<OcclusionTargetArg, NoArgs, NoArgs> action;
  bool operator==(const OcclusionArgs&) const = default;
};

struct HrirArgs {
  Text name;
  OptText file;
  bool operator==(const HrirArgs&) const = default;
};

struct CacheFileArg {
  Text file;
  bool operator==(const CacheFileArg&) const = default;
};

// The nested choice of `cache`: pin, unpin (each with a file), clear, cleanup, list.
struct CacheArgs {
  enum Kind : std::size_t { Pin, Unpin, Clear, Cleanup, List };
  std::variant<CacheFileArg, CacheFileArg, NoArgs, NoArgs, NoArgs> action;
  bool operator==(const CacheArgs&) const = default;
};

struct WarmCacheArgs {
  Text pattern;
  OptText limit;
  bool operator==(const WarmCacheArgs&) const = default;
};

struct RenderArgs {
  Text out, plays;
  OptText stems;
  bool normalize = true;
  OptText lufs, bit_depth;
  bool operator==(const RenderArgs&) const = default;
};

struct DebugArgs {
  OptText path;
  bool operator==(const DebugArgs&) const = default;
};

struct BankArg {
  Text path;
  bool operator==(const BankArg&) const = default;
};

struct GainManifestArgs {
  Text pattern, out;
  OptText target_lufs;
  bool operator==(const GainManifestArgs&) const = default;
};

struct PresetMorphArgs {
  Text file, duration;
  bool operator==(const PresetMorphArgs&) const = default;
};

struct PresetArg {
  Text file;
  bool operator==(const PresetArg&) const = default;
};

struct PresetTracksArgs {
  Text file, pattern;
  bool operator==(const PresetTracksArgs&) const = default;
};

struct TempoArg {
  Text bpm;
  bool operator==(const TempoArg&) const = default;
};

struct TransportSetArgs {
  Text seconds;
  bool operator==(const TransportSetArgs&) const = default;
};
using TransportSetArg = TransportSetArgs;

struct TransportBeatsArg {
  OptText sig_top, sig_bottom;
  bool operator==(const TransportBeatsArg&) const = default;
};

// The nested choice of `transport`: start, stop, set, status, beats.
struct TransportCmd {
  enum Kind : std::size_t { Start, Stop, Set, Status, Beats };
  std::variant<NoArgs, NoArgs, TransportSetArgs, NoArgs, TransportBeatsArg> action;
  bool operator==(const TransportCmd&) const = default;
};

struct PosArgs {
  Text name, x, z, y;
  bool operator==(const PosArgs&) const = default;
};

struct AnalyzeArgs {
  Text pattern;
  OptText limit;
  bool operator==(const AnalyzeArgs&) const = default;
};

struct SpotifyArgs {
  Text verb;
  OptText volume;
  bool operator==(const SpotifyArgs&) const = default;
};

struct InputStartArgs {
  Text name, out;
  OptText duration, device, monitor_gain, format, buffer;
  bool operator==(const InputStartArgs&) const = default;
};

struct DashboardArg {
  Text refresh;
  bool operator==(const DashboardArg&) const = default;
};

struct LogToXlsxArgs {
  Text log_path, out;
  bool operator==(const LogToXlsxArgs&) const = default;
};

struct SoundfontArgs {
  Text path;
  bool operator==(const SoundfontArgs&) const = default;
};

struct ScriptArgs {
  Text target;
  bool operator==(const ScriptArgs&) const = default;
};

struct SpeakArgs {
  Text name, text;
  OptText voice, rate;
  bool interrupt = false, uninterruptible = false;
  bool operator==(const SpeakArgs&) const = default;
};

struct SpeakNativeArgs {
  Text name, text;
  OptText voice, rate;
  bool interrupt = false, uninterruptible = false;
  bool operator==(const SpeakNativeArgs&) const = default;
};

struct SpeechNewArgs {
  OptText name, voice, rate;
  bool operator==(const SpeechNewArgs&) const = default;
};

struct SpeechSetArgs {
  Text name;
  OptText voice, rate;
  bool operator==(const SpeechSetArgs&) const = default;
};

struct SpeechVoicesArgs {
  Text out;
  bool operator==(const SpeechVoicesArgs&) const = default;
};

struct NvdaArgs {
  Text text;
  bool interrupt = false;
  bool operator==(const NvdaArgs&) const = default;
};

struct SendArgs {
  Text action;
  std::vector<std::string> kv;
  bool operator==(const SendArgs&) const = default;
};

struct SessionArgs {
  OptText file;  // a path: any bytes, never empty
  bool operator==(const SessionArgs&) const = default;
};

// Extraction result: the record, or the parser error that stopped it.
template <class R>
using Extracted = std::variant<R, RawError>;

// Generic definition and extraction over a record's field table; defined in
// args.cpp for every record above.
template <class R>
CommandDef define_args(CommandDef cmd);
template <class R>
Extracted<R> extract_args(ParseResult& result);

RawError missing_argument(std::string_view id);

// The record as a JSON object of its argument ids (absent optionals left out,
// load flags under their own ids); used to show and compare parsed records.
template <class R>
nlohmann::json describe_args(const R& record);

// The definition and extraction operations under their own names.
#define VELMORA_CLI_RECORD_OPS(Record, snake)                                                      \
  inline CommandDef define_##snake(CommandDef cmd) { return define_args<Record>(std::move(cmd)); } \
  inline Extracted<Record> extract_##snake(ParseResult& r) { return extract_args<Record>(r); }
VELMORA_CLI_RECORD_OPS(LoadFlags, load_flags)
VELMORA_CLI_RECORD_OPS(PlayOptions, play_options)
VELMORA_CLI_RECORD_OPS(LevelArgs, level_args)
VELMORA_CLI_RECORD_OPS(PlayArgs, play_args)
VELMORA_CLI_RECORD_OPS(BatchArgs, batch_args)
VELMORA_CLI_RECORD_OPS(MultiArgs, multi_args)
VELMORA_CLI_RECORD_OPS(LayerArgs, layer_args)
VELMORA_CLI_RECORD_OPS(RapidArgs, rapid_args)
VELMORA_CLI_RECORD_OPS(MusicArgs, music_args)
VELMORA_CLI_RECORD_OPS(MidiArgs, midi_args)
VELMORA_CLI_RECORD_OPS(StopArgs, stop_args)
VELMORA_CLI_RECORD_OPS(StopObjectArgs, stop_object_args)
VELMORA_CLI_RECORD_OPS(CrossfadeArgs, crossfade_args)
VELMORA_CLI_RECORD_OPS(NameArgs, name_args)
VELMORA_CLI_RECORD_OPS(EffectArgs, effect_args)
VELMORA_CLI_RECORD_OPS(Vst3ParamsArgs, vst3_params_args)
VELMORA_CLI_RECORD_OPS(Vst3SetArgs, vst3_set_args)
VELMORA_CLI_RECORD_OPS(Vst3GetArgs, vst3_get_args)
VELMORA_CLI_RECORD_OPS(BusEffectArgs, bus_effect_args)
VELMORA_CLI_RECORD_OPS(BusNameArg, bus_name_arg)
VELMORA_CLI_RECORD_OPS(BusGainArgs, bus_gain_args)
VELMORA_CLI_RECORD_OPS(BusRouteArgs, bus_route_args)
VELMORA_CLI_RECORD_OPS(BusParentArgs, bus_parent_args)
VELMORA_CLI_RECORD_OPS(BusTapArgs, bus_tap_args)
VELMORA_CLI_RECORD_OPS(SidechainSendArgs, sidechain_send_args)
VELMORA_CLI_RECORD_OPS(DuckArgs, duck_args)
VELMORA_CLI_RECORD_OPS(TieArgs, tie_args)
VELMORA_CLI_RECORD_OPS(TieDefaultRecoverArg, tie_default_recover_arg)
VELMORA_CLI_RECORD_OPS(LfoArgs, lfo_args)
VELMORA_CLI_RECORD_OPS(LfoOffArgs, lfo_off_args)
VELMORA_CLI_RECORD_OPS(TremoloArgs, tremolo_args)
VELMORA_CLI_RECORD_OPS(AutomationArgs, automation_args)
VELMORA_CLI_RECORD_OPS(AutomationOffArgs, automation_off_args)
VELMORA_CLI_RECORD_OPS(PanArgs, pan_args)
VELMORA_CLI_RECORD_OPS(PitchArgs, pitch_args)
VELMORA_CLI_RECORD_OPS(SceneStartArgs, scene_start_args)
VELMORA_CLI_RECORD_OPS(SceneStopArgs, scene_stop_args)
VELMORA_CLI_RECORD_OPS(SceneCmd, scene_cmd)
VELMORA_CLI_RECORD_OPS(ObjectArgs, object_args)
VELMORA_CLI_RECORD_OPS(LoadObjectArgs, load_object_args)
VELMORA_CLI_RECORD_OPS(VolumeArgs, volume_args)
VELMORA_CLI_RECORD_OPS(VolumeValueArgs, volume_value_args)
VELMORA_CLI_RECORD_OPS(RepeatDelayArgs, repeat_delay_args)
VELMORA_CLI_RECORD_OPS(ListenerArgs, listener_args)
VELMORA_CLI_RECORD_OPS(SpatialArgs, spatial_args)
VELMORA_CLI_RECORD_OPS(OcclusionTargetArg, occlusion_target_arg)
VELMORA_CLI_RECORD_OPS(OcclusionArgs, occlusion_args)
VELMORA_CLI_RECORD_OPS(HrirArgs, hrir_args)
VELMORA_CLI_RECORD_OPS(CacheFileArg, cache_file_arg)
VELMORA_CLI_RECORD_OPS(CacheArgs, cache_args)
VELMORA_CLI_RECORD_OPS(WarmCacheArgs, warm_cache_args)
VELMORA_CLI_RECORD_OPS(RenderArgs, render_args)
VELMORA_CLI_RECORD_OPS(DebugArgs, debug_args)
VELMORA_CLI_RECORD_OPS(BankArg, bank_arg)
VELMORA_CLI_RECORD_OPS(GainManifestArgs, gain_manifest_args)
VELMORA_CLI_RECORD_OPS(PresetMorphArgs, preset_morph_args)
VELMORA_CLI_RECORD_OPS(PresetArg, preset_arg)
VELMORA_CLI_RECORD_OPS(PresetTracksArgs, preset_tracks_args)
VELMORA_CLI_RECORD_OPS(TempoArg, tempo_arg)
VELMORA_CLI_RECORD_OPS(TransportSetArgs, transport_set_args)
VELMORA_CLI_RECORD_OPS(TransportBeatsArg, transport_beats_arg)
VELMORA_CLI_RECORD_OPS(TransportCmd, transport_cmd)
VELMORA_CLI_RECORD_OPS(PosArgs, pos_args)
VELMORA_CLI_RECORD_OPS(AnalyzeArgs, analyze_args)
VELMORA_CLI_RECORD_OPS(SpotifyArgs, spotify_args)
VELMORA_CLI_RECORD_OPS(InputStartArgs, input_start_args)
VELMORA_CLI_RECORD_OPS(DashboardArg, dashboard_arg)
VELMORA_CLI_RECORD_OPS(LogToXlsxArgs, log_to_xlsx_args)
VELMORA_CLI_RECORD_OPS(SoundfontArgs, soundfont_args)
VELMORA_CLI_RECORD_OPS(ScriptArgs, script_args)
VELMORA_CLI_RECORD_OPS(SpeakArgs, speak_args)
VELMORA_CLI_RECORD_OPS(SpeakNativeArgs, speak_native_args)
VELMORA_CLI_RECORD_OPS(SpeechNewArgs, speech_new_args)
VELMORA_CLI_RECORD_OPS(SpeechSetArgs, speech_set_args)
VELMORA_CLI_RECORD_OPS(SpeechVoicesArgs, speech_voices_args)
VELMORA_CLI_RECORD_OPS(NvdaArgs, nvda_args)
VELMORA_CLI_RECORD_OPS(SendArgs, send_args)
VELMORA_CLI_RECORD_OPS(SessionArgs, session_args)
#undef VELMORA_CLI_RECORD_OPS

// The text that `normalize` defaults to, made once per process.
const std::string& normalize_default_text();

}  // namespace velmora::cli

/*
 * Expands a single macro list into parallel structures that agree by position: an enum, an array
 * of texts and a variant of argument records. Position is the shared key, so an enum value
 * converts to an array index or a variant index by a plain cast, and a variant index converts
 * back. Definition and extraction walk the same positions with index sequences. Moving an entry
 * therefore moves it everywhere at once, while a change to only one of the structures would break
 * the casts.
 */
#pragma once
// The client's subcommand table, declared once: name, record, hidden aliases
// ('|' separated) and about text of every top-level subcommand, in table
// order. The grammar, the help, the `ClientCommand` alternatives and the
// extraction all come from this list.
#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "bin/velmora_cli/args.hpp"

namespace velmora::cli {

// X(Alternative, name, Record, aliases, about)
#define VELMORA_CLI_SUBCOMMANDS(X)                                                                                    \
  X(Play, "play", PlayArgs, "", "Play a track once")                                                                  \
  X(Loop, "loop", PlayArgs, "", "Loop a track until stopped")                                                         \
  X(Background, "background", PlayArgs, "bgm", "Background playlist that repicks files")                              \
  X(Loops, "loops", BatchArgs, "", "Batch start multiple loops (compact or JSON)")                                    \
  X(Plays, "plays", BatchArgs, "", "Batch start multiple plays (compact or JSON)")                                    \
  X(Multi, "multi", MultiArgs, "", "Deprecated multi helper (JSON array of loop dicts)")                              \
  X(Layer, "layer", LayerArgs, "", "Layer one track per matching file")                                               \
  X(Rapid, "rapid", RapidArgs, "", "Rapid-fire overlapping playback on an interval")                                  \
  X(Music, "music", MusicArgs, "", "Music intro/main/outro wrapper")                                                  \
  X(Midi, "midi", MidiArgs, "", "Render or stream MIDI through a SoundFont")                                          \
  X(Stop, "stop", StopArgs, "", "Stop a track (or all)")                                                              \
  X(StopObject, "stop-object", StopObjectArgs, "object_stop", "Stop object and its spawned tracks")                   \
  X(Crossfade, "crossfade", CrossfadeArgs, "", "Crossfade between two tracks")                                        \
  X(Pause, "pause", NameArgs, "", "Pause a track (or all)")                                                           \
  X(Resume, "resume", NameArgs, "", "Resume a track (or all)")                                                        \
  X(Timeresume, "timeresume", NameArgs, "", "Resume a paused track as if time kept passing")                          \
  X(List, "list", NoArgs, "", "List active tracks")                                                                   \
  X(Effect, "effect", EffectArgs, "", "Apply an effect to track(s)")                                                  \
  X(EffectOff, "effect-off", NameArgs, "effect_remove", "Remove effects from track(s)")                               \
  X(Vst3Params, "vst3-params", Vst3ParamsArgs, "", "List VST3 parameters on a track")                                 \
  X(Vst3Set, "vst3-set", Vst3SetArgs, "vst3_param", "Set a VST3 parameter on a track")                                \
  X(Vst3Get, "vst3-get", Vst3GetArgs, "", "Get a VST3 parameter value on a track")                                    \
  X(BusEffect, "bus-effect", BusEffectArgs, "bus_effect", "Apply an effect to a bus")                                 \
  X(BusEffectClear, "bus-effect-clear", BusNameArg, "bus_effect_clear", "Clear effects from a bus")                   \
  X(BusGain, "bus-gain", BusGainArgs, "bus_gain", "Set bus gain")                                                     \
  X(BusRoute, "bus-route", BusRouteArgs, "bus_route", "Route track(s) to a bus")                                      \
  X(BusParent, "bus-parent", BusParentArgs, "bus_parent", "Set a bus parent")                                         \
  X(BusTap, "bus-tap", BusTapArgs, "bus_tap", "Tap a bus to file")                                                    \
  X(SidechainSend, "sidechain-send", SidechainSendArgs, "sidechain_send", "Send a track to a sidechain bus")          \
  X(Duck, "duck", DuckArgs, "", "Duck track(s) when a bus is active")                                                 \
  X(DuckOff, "duck-off", NameArgs, "duck_off", "Remove ducking")                                                      \
  X(Tie, "tie", TieArgs, "", "Tie track to another's state")                                                          \
  X(TieDefaultRecover, "tie-default-recover", TieDefaultRecoverArg, "tie_default_recover",                            \
    "Set default recover mode for ties")                                                                              \
  X(Untie, "untie", NameArgs, "", "Untie tracks")                                                                     \
  X(Ties, "ties", NoArgs, "", "List ties")                                                                            \
  X(Lfo, "lfo", LfoArgs, "", "Start an LFO")                                                                          \
  X(LfoOff, "lfo-off", LfoOffArgs, "lfo_off", "Stop an LFO")                                                          \
  X(Tremolo, "tremolo", TremoloArgs, "", "Start tremolo")                                                             \
  X(TremoloOff, "tremolo-off", NameArgs, "tremolo_off", "Stop tremolo")                                               \
  X(Automation, "automation", AutomationArgs, "", "Load automation envelope")                                         \
  X(AutomationOff, "automation-off", AutomationOffArgs, "automation_off", "Stop automation")                          \
  X(Pan, "pan", PanArgs, "", "Pan a track (with optional duration)")                                                  \
  X(Pitch, "pitch", PitchArgs, "", "Pitch a track (with optional duration)")                                          \
  X(Scene, "scene", SceneCmd, "scene_start|scene_stop|scene_list|scene_reload|scenes", "Scene controls")              \
  X(Object, "object", ObjectArgs, "", "Object trigger")                                                               \
  X(LoadObject, "load-object", LoadObjectArgs, "", "Load object definition")                                          \
  X(Volume, "volume", VolumeArgs, "", "Adjust a track's volume")                                                      \
  X(VolumeAll, "volume-all", VolumeValueArgs, "volume_all", "Adjust master volume for all sound")                     \
  X(SpeechVolume, "speech-volume", VolumeValueArgs, "speech_volume", "Adjust speech volume multiplier")               \
  X(RepeatDelay, "repeat-delay", RepeatDelayArgs, "repeat_delay", "Update auto-repeat delay for a track")             \
  X(Listener, "listener", ListenerArgs, "", "Set listener position/orientation")                                      \
  X(Spatial, "spatial", SpatialArgs, "", "Spatial options on a track")                                                \
  X(Occlusion, "occlusion", OcclusionArgs, "occlusion_zones", "Occlusion zone actions")                               \
  X(Hrir, "hrir", HrirArgs, "hrir_profile", "HRIR profile select/list")                                               \
  X(HrirList, "hrir-list", NoArgs, "hrir_list", "HRIR list (alias)")                                                  \
  X(Cache, "cache", CacheArgs, "", "Cache control")                                                                   \
  X(WarmCache, "warm-cache", WarmCacheArgs, "warm_cache", "Warm the decode cache for matching files/URLs")            \
  X(Render, "render", RenderArgs, "", "Offline render mixdown")                                                       \
  X(RenderMix, "render-mix", RenderArgs, "render_mix", "Offline render mixdown (alias)")                              \
  X(DebugOn, "debug-on", DebugArgs, "debug_on", "Enable debug logging to file")                                       \
  X(DebugOff, "debug-off", NoArgs, "debug_off", "Disable debug logging")                                              \
  X(ErrorLogOn, "error-log-on", DebugArgs, "error_log_on", "Enable error-only logging")                               \
  X(ErrorLogOff, "error-log-off", NoArgs, "error_log_off", "Disable error-only logging")                              \
  X(LoadBank, "load-bank", BankArg, "load_bank", "Load a bank file/directory")                                        \
  X(ReloadBank, "reload-bank", BankArg, "reload_bank", "Reload a bank file/directory")                                \
  X(UnloadBank, "unload-bank", BankArg, "unload_banks|unload_bank", "Unload bank(s)")                                 \
  X(Banks, "banks", NoArgs, "list_banks", "List loaded banks")                                                        \
  X(DumpBankPaths, "dump-bank-paths", BankArg, "dump_bank_paths", "Dump bank paths to file")                          \
  X(GainManifest, "gain-manifest", GainManifestArgs, "gain_manifest", "Gain manifest analyze")                        \
  X(ApplyGainManifest, "apply-gain-manifest", BankArg, "apply_gain_manifest", "Apply gain manifest")                  \
  X(PresetMorph, "preset-morph", PresetMorphArgs, "preset_morph", "Preset morph over duration")                       \
  X(SavePreset, "save-preset", PresetArg, "save_preset", "Save engine preset")                                        \
  X(LoadPreset, "load-preset", PresetArg, "load_preset", "Load engine preset")                                        \
  X(LoadPresetTracks, "load-preset-tracks", PresetTracksArgs, "load_preset_tracks", "Load preset tracks to patterns") \
  X(Tempo, "tempo", TempoArg, "", "Set tempo")                                                                        \
  X(Transport, "transport", TransportCmd, "", "Transport start/stop/set/status/beats")                                \
  X(Pos, "pos", PosArgs, "", "Position set (pos)")                                                                    \
  X(Analyze, "analyze", AnalyzeArgs, "", "Analyze audio")                                                             \
  X(AnalyzeLoudness, "analyze-loudness", AnalyzeArgs, "", "Analyze loudness")                                         \
  X(Spotify, "spotify", SpotifyArgs, "", "Spotify control")                                                           \
  X(CachePin, "cache-pin", CacheFileArg, "cache_pin", "Cache pin file")                                               \
  X(CacheUnpin, "cache-unpin", CacheFileArg, "cache_unpin", "Cache unpin file")                                       \
  X(CacheClear, "cache-clear", NoArgs, "cache_clear", "Cache clear")                                                  \
  X(CacheCleanup, "cache-cleanup", NoArgs, "cache_cleanup", "Cache cleanup")                                          \
  X(CacheList, "cache-list", NoArgs, "cache_list", "Cache list")                                                      \
  X(Status, "status", NoArgs, "", "Engine status")                                                                    \
  X(Meters, "meters", NoArgs, "", "Meter snapshot")                                                                   \
  X(InputStart, "input-start", InputStartArgs, "input_record|input_start", "Input recording start")                   \
  X(InputStop, "input-stop", NameArgs, "input_stop", "Input stop")                                                    \
  X(InputList, "input-list", NoArgs, "input_list", "List active inputs")                                              \
  X(InputDevices, "input-devices", NoArgs, "input_devices", "List input devices")                                     \
  X(Dashboard, "dashboard", DashboardArg, "", "Dashboard (placeholder)")                                              \
  X(LogToXlsx, "log-to-xlsx", LogToXlsxArgs, "log_to_xlsx", "Export log to xlsx (client-side)")                       \
  X(OcclusionZone, "occlusion-zone", OcclusionTargetArg, "occlusion_zone", "Occlusion zone load")                     \
  X(OcclusionClear, "occlusion-clear", NoArgs, "occlusion_clear", "Occlusion clear")                                  \
  X(OcclusionList, "occlusion-list", NoArgs, "occlusion_list", "Occlusion list")                                      \
  X(TransportStart, "transport-start", NoArgs, "transport_start", "Transport start")                                  \
  X(TransportStop, "transport-stop", NoArgs, "transport_stop", "Transport stop")                                      \
  X(TransportSet, "transport-set", TransportSetArgs, "transport_set", "Transport set")                                \
  X(TransportStatus, "transport-status", NoArgs, "transport_status", "Transport status")                              \
  X(TransportBeats, "transport-beats", TransportBeatsArg, "transport_beats", "Transport beats")                       \
  X(SoundfontLoad, "soundfont-load", SoundfontArgs, "load_soundfont", "Load a SoundFont into the engine registry")    \
  X(Soundfonts, "soundfonts", NoArgs, "list_soundfonts", "List loaded SoundFonts")                                    \
  X(UnloadSoundfont, "unload-soundfont", SoundfontArgs, "", "Unload a SoundFont by path or name")                     \
  X(Script, "script", ScriptArgs, "", "Run a stored script by path or name")                                          \
  X(Speak, "speak", SpeakArgs, "", "Speak via engine TTS")                                                            \
  X(SpeechNative, "speech-native", SpeakNativeArgs, "speak_native", "Speak via native platform TTS")                  \
  X(SpeechNativeStop, "speech-native-stop", NameArgs, "speech_native_stop", "Stop/clear native speech queue")         \
  X(SpeechNativeKill, "speech-native-kill", NameArgs, "speech_native_kill", "Kill native speech")                     \
  X(SpeechNativeList, "speech-native-list", NoArgs, "speech_native_list", "List native speech voices")                \
  X(SpeechList, "speech-list", NoArgs, "speech_list", "List speech voices")                                           \
  X(SpeechNew, "speech-new", SpeechNewArgs, "speech_new", "Create a speech voice")                                    \
  X(SpeechSet, "speech-set", SpeechSetArgs, "speech_set", "Set speech voice/rate")                                    \
  X(SpeechNativeSet, "speech-native-set", SpeechSetArgs, "speech_native_set", "Set native speech voice/rate")         \
  X(SpeechVoices, "speech-voices", SpeechVoicesArgs, "speech_voices", "List speech voices")                           \
  X(SpeechClear, "speech-clear", NameArgs, "speech_clear", "Clear/stop speech queue")                                 \
  X(SpeechKill, "speech-kill", NameArgs, "speech_kill", "Kill speech")                                                \
  X(Nvda, "nvda", NvdaArgs, "", "NVDA speech (Windows)")                                                              \
  X(SpeechStop, "speech-stop", NameArgs, "speech_stop", "Stop/clear speech queue")                                    \
  X(Send, "send", SendArgs, "", "Send an arbitrary action with key=value pairs")                                      \
  X(Session, "session", SessionArgs, "", "Keep a persistent connection open and stream JSON commands (one per line)")

// Numbered from 0 in table order: Play is 0, Loop is 1, Background is 2 and Session, the last, is
// 120. These numbers serve directly as indexes into kSubcommands and into the variant, so no
// enumerator may be given an explicit value or be added outside the table. The numbers shift when
// an entry is inserted in the middle, so they are no stable identifiers to store.
enum class Sub : std::size_t {
// Only the first field is used here; the variadic part swallows the rest, so this expansion need
// not change when a later column does. The macro is undefined right after use because the same
// short name is defined again below with other contents.
#define VELMORA_X(alt, ...) alt,
  // Each entry leaves a comma behind, including the last one, which an enum allows.
  VELMORA_CLI_SUBCOMMANDS(VELMORA_X)
#undef VELMORA_X
};

namespace detail {
// Carries types in its template arguments and holds no data. Being empty, it can be created for
// any records without constructing one of them, and that is what lets the table be folded as an
// ordinary expression.
template <class... T>
struct TypeList {};
// Joins two lists, left operand first, and keeps duplicates. Adding a list of StopArgs to a list
// of PlayArgs and PlayArgs gives PlayArgs, PlayArgs, StopArgs. Dropping duplicates would look
// harmless but would shift each later position and break the match with the enum.
template <class... A, class... B>
constexpr TypeList<A..., B...> operator+(TypeList<A...>, TypeList<B...>) {
  // The result is all in the return type; the value is an empty object.
  return {};
}
// Left without a definition, so using it with anything but a TypeList fails to compile.
template <class L>
struct VariantOf;
// Unpacks the list into a variant with the same types in the same order. Repeated types are legal
// in std::variant, but such alternatives can then be reached only by index, which is why the code
// around it uses indexes throughout.
template <class... T>
struct VariantOf<TypeList<T...>> {
  using type = std::variant<T...>;
};
// Each entry becomes a plus sign and an empty list holding its record, so the table reads as one
// long sum that starts from TypeList<>{}. Addition groups from the left, so the order is kept: the
// first three entries give PlayArgs three times, and the fourth adds BatchArgs. The sum stands
// inside decltype, so it is never run and only its type is used.
#define VELMORA_X(alt, name, Record, ...) \
  +TypeList<Record> {                     \
  }
using Records = decltype(TypeList<> {} VELMORA_CLI_SUBCOMMANDS(VELMORA_X));
#undef VELMORA_X
}  // namespace detail

// One row of the table at run time. The views point at string literals from the macro list, which
// live as long as the program, so rows and copies of the views can be handed around freely.
struct SubcommandInfo {
  // Equals the row's own index, since both come from the same expansion.
  Sub sub;
  // The primary spelling. It must be unique in the table, because extraction stops at the first
  // row whose name matches.
  std::string_view name;
  std::string_view aliases;  // '|' separated, all hidden
  std::string_view about;
};

// The element type and the length are both deduced from the rows, so a new entry needs no count
// here. Being inline constexpr, the array is one object shared by the whole program and can be
// read in constant expressions, which the index-based templates rely on.
inline constexpr std::array kSubcommands = {
#define VELMORA_X(alt, name, Record, aliases, about) SubcommandInfo{Sub::alt, name, aliases, about},
    VELMORA_CLI_SUBCOMMANDS(VELMORA_X)
#undef VELMORA_X
};
// Sets the length of the index sequences that build the grammar and the extractors, so both cover
// the table exactly.
inline constexpr std::size_t kSubcommandCount = kSubcommands.size();

// Usable as a template argument because it is constexpr: index_of(Sub::Background) is 2, and so
// get<Sub::Background>() picks alternative 2 of the variant.
constexpr std::size_t index_of(Sub s) { return static_cast<std::size_t>(s); }
// Gives the primary name and not an alias: Sub::EffectOff gives effect-off, not effect_remove. The
// value must be a real enumerator, because the array access is not range checked.
constexpr std::string_view subcommand_name(Sub s) { return kSubcommands[index_of(s)].name; }

// The client's parsed subcommand: one alternative per table entry, in table
// order, each owning its argument record (NoArgs where there is none).
struct ClientCommand {
  using Variant = detail::VariantOf<detail::Records>::type;
  // Many alternatives have the same type, so a record cannot simply be assigned: with PlayArgs the
  // compiler could not choose between play, loop and background. Set it by index, as extract_entry
  // does with std::in_place_index. The index is what names the subcommand; the record alone does
  // not.
  Variant value;

  // The cast is right only because the variant and the enum come from the same list in the same
  // order. The variant must hold a value: one left empty by an exception has the index
  // std::variant_npos, which matches no enumerator.
  Sub sub() const { return static_cast<Sub>(value.index()); }
  template <Sub S>
  const auto& get() const {
    // The subcommand is chosen at compile time and fixes the return type: get<Sub::Stop>() gives a
    // StopArgs. If the command holds another alternative, std::get throws std::bad_variant_access,
    // so compare sub() first. That holds even where the records have the same type: asking for
    // Loop on a Play command throws.
    return std::get<index_of(S)>(value);
  }
  template <Sub S>
  auto& get() {
    // The same lookup for a command that may be changed. The reference points into this object and
    // is no longer valid once value is given another alternative.
    return std::get<index_of(S)>(value);
  }
  // Compares the index first and then the record, so play and loop with equal PlayArgs are
  // different commands. Comparing commands needs == on the record types, which a new record must
  // therefore provide.
  bool operator==(const ClientCommand&) const = default;
};
// A deliberate stop on changes to the table: adding or removing an entry fails here until the
// number is updated. It counts alternatives, not distinct types, so entries that share a record
// each add one.
static_assert(std::variant_size_v<ClientCommand::Variant> == 121);

// Appends the whole table to `cmd` (kept as it is otherwise) and gives `cmd`
// itself the two hyphen settings.
CommandDef define_subcommands(CommandDef cmd);

// The alternative of the matched subcommand with its record, or the error
// (not yet rendered with a usage line).
std::variant<ClientCommand, RawError> extract_client_command(ParseResult& result);

// {"subcommand": name, "args": record as JSON}: for messages and tests.
nlohmann::json describe_client_command(const ClientCommand& command);

}  // namespace velmora::cli

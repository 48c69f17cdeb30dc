#pragma once
// Turning a parsed subcommand into the request the engine expects. A request
// is a JSON object whose members stay in ascending byte order of their keys;
// it always holds "action" and otherwise keys named after the engine's
// request fields, with the JSON types the engine reads.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/velmora_cli/subcommands.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

namespace velmora::cli {

using Payload = nlohmann::json;
using BuildResult = velmora::Result<Payload>;

// What `build_payload` gives: a request to send, a subcommand the client
// answers itself (nothing is sent), or an error text shown as "Error: {}".
struct SendRequest {
  Payload payload;
};
struct ShowNotice {  // `dashboard`: print the text on standard output
  std::string text;
};
struct ExportLogs {  // `log-to-xlsx`: run the workbook export
  LogToXlsxArgs args;
};
struct BuildError {
  std::string message;
};
using BuildOutcome = std::variant<SendRequest, ShowNotice, ExportLogs, BuildError>;

BuildOutcome build_payload(ClientCommand command);

// The value the request carries under "stop_on_invalid" (the engine reads a
// number there) for the two settings of the flags.
inline constexpr double kStopOnInvalidStop = 0.0;
inline constexpr double kStopOnInvalidAllow = -1.0;

// The notice `dashboard` prints.
extern const std::string_view kDashboardNotice;

// Play-like requests.
void apply_load_flags(Payload& payload, const LoadFlags& flags);
BuildResult build_play_payload(std::string_view action, const PlayArgs& args);
BuildResult build_layer_payload(const LayerArgs& args);
BuildResult build_midi_payload(const MidiArgs& args);
BuildResult build_music_payload(const MusicArgs& args);
BuildResult build_rapid_payload(const RapidArgs& args);
BuildResult build_crossfade_payload(const CrossfadeArgs& args);

// Batches.
enum class BatchKind { Loops, Plays };
BuildResult build_batch_payload(BatchKind kind, const BatchArgs& args);
BuildResult build_multi_payload(const MultiArgs& args);

// Effects, buses, occlusion zones and `send`.
Payload build_effect_payload(const EffectArgs& args, const std::optional<std::string>& bus = std::nullopt);
Payload build_bus_effect_payload(const BusEffectArgs& args);
Payload build_vst3_params_payload(const std::string& name);
BuildResult build_vst3_set_payload(const Vst3SetArgs& args);
Payload build_vst3_get_payload(const Vst3GetArgs& args);
BuildResult build_bus_gain_payload(const BusGainArgs& args);
Payload build_bus_route_payload(const BusRouteArgs& args);
Payload build_bus_parent_payload(const BusParentArgs& args);
BuildResult build_bus_tap_payload(const BusTapArgs& args);
Payload build_sidechain_send_payload(const SidechainSendArgs& args);
Payload build_occlusion_payload(const OcclusionArgs& args);
Payload build_occlusion_zone_payload(const std::string& target);
BuildResult build_send_payload(const SendArgs& args);

// Ties, ducking and modulation.
BuildResult build_tie_payload(const TieArgs& args);
BuildResult build_duck_payload(const DuckArgs& args);
Payload build_tie_default_recover_payload(const std::string& mode);
BuildResult build_lfo_payload(const LfoArgs& args);
BuildResult build_tremolo_payload(const TremoloArgs& args);
Payload build_automation_payload(const AutomationArgs& args);
BuildResult build_repeat_delay_payload(const RepeatDelayArgs& args);

// Placement and stopping.
BuildResult build_pan_payload(const PanArgs& args);
BuildResult build_pitch_payload(const PitchArgs& args);
BuildResult build_pos_payload(const PosArgs& args);
BuildResult build_listener_payload(const ListenerArgs& args);
BuildResult build_spatial_payload(const SpatialArgs& args);
Payload build_hrir_payload(const HrirArgs& args);
BuildResult build_stop_payload(const StopArgs& args);
BuildResult build_stop_object_payload(const StopObjectArgs& args);

// Scenes, transport, cache, logs and tempo.
Payload build_scene_payload(const SceneCmd& cmd);
BuildResult build_transport_payload(const TransportCmd& cmd);
BuildResult build_transport_set_payload(const TransportSetArgs& args);
BuildResult build_transport_beats_payload(const TransportBeatsArg& args);
Payload build_cache_payload(const CacheArgs& args);
BuildResult build_warm_cache_payload(const WarmCacheArgs& args);
Payload build_log_toggle_payload(bool on, const DebugArgs* args, std::string_view action);
BuildResult build_tempo_payload(const TempoArg& args);

// Speech and the media player.
BuildResult build_speak_payload(const SpeakArgs& args);
BuildResult build_speak_native_payload(const SpeakNativeArgs& args);
BuildResult build_speech_new_payload(const SpeechNewArgs& args);
BuildResult build_speech_set_payload(std::string_view action, const SpeechSetArgs& args);
Payload build_speech_voices_payload(const SpeechVoicesArgs& args);
Payload build_nvda_payload(const NvdaArgs& args);
BuildResult build_spotify_payload(const SpotifyArgs& args);

// Files, renders and analysis.
Payload build_object_payload(const ObjectArgs& args);
Payload build_load_object_payload(const LoadObjectArgs& args);
Payload build_script_payload(const std::string& target);
BuildResult build_render_payload(std::string_view action, const RenderArgs& args);
BuildResult build_analyze_payload(std::string_view action, const AnalyzeArgs& args);
BuildResult build_gain_manifest_payload(const GainManifestArgs& args);
BuildResult build_preset_morph_payload(const PresetMorphArgs& args);
Payload build_load_preset_tracks_payload(const PresetTracksArgs& args);
BuildResult build_input_start_payload(const InputStartArgs& args);

}  // namespace velmora::cli

// `build_payload`: the client's vocabulary towards the engine, one row per
// subcommand in table order. Simple rows are built here; the others go to
// their builders.
#include "bin/velmora_cli/payload_util.hpp"

namespace velmora::cli {

using namespace payload_detail;

// The view points at a string literal, which lives for the whole run. The header's extern
// declaration gives this constant external linkage; a namespace-level const would otherwise be
// private to its source file.
const std::string_view kDashboardNotice =
    "The terminal dashboard is not available in this client yet; use the separate dashboard program instead.";

namespace {

// The two overloads let every row of the table be written alike, whether its builder can fail or
// not: a plain Payload always becomes a request to send.
BuildOutcome out(Payload p) { return SendRequest{std::move(p)}; }
// For builders that check their input. An error turns into BuildError with its text unchanged, and
// a payload is moved out of the result rather than copied.
BuildOutcome out(BuildResult r) {
  if (!r) return BuildError{r.error()};
  return SendRequest{std::move(*r)};
}

// For actions without arguments; the request is just what new_payload makes for the action.
BuildOutcome bare(std::string_view action) { return out(new_payload(action)); }

// For actions with a single text argument. The text goes out as typed, even when it is empty;
// nothing here checks it, and paths are not made absolute.
BuildOutcome with_text(std::string_view action, const char* key, const std::string& text) {
  Payload p = new_payload(action);
  p[key] = text;
  return out(std::move(p));
}

// A volume read as a number (a range draws one value, no range text is sent).
BuildOutcome with_volume(Payload p, const std::string& text, const char* missing) {
  // Two things can be wrong: text that cannot be read gives the parser's own error, while text
  // that yields no value gives the caller's `missing` message.
  auto v = parse_float_or_range(text);
  if (!v) return BuildError{v.error()};
  if (!*v) return BuildError{missing};
  // The payload is completed only after both checks; on an error the partly built one is dropped
  // with the parameter.
  p["volume"] = float_json(**v);
  return out(std::move(p));
}

}  // namespace

// Maps each parsed subcommand to one outcome. The command is taken by value so that a row may move
// its arguments out, as the log export does. Most rows only read them, since the payload holds its
// own copies of the texts.
BuildOutcome build_payload(ClientCommand c) {
  // There is no default label, so a compiler that checks switches over enums can point out a
  // subcommand without a row. Each row returns, and none falls through to the next.
  switch (c.sub()) {
    // Play, Loop and Background share one builder and differ only in the action passed to it.
    case Sub::Play: return out(build_play_payload("play", c.get<Sub::Play>()));
    case Sub::Loop: return out(build_play_payload("loop", c.get<Sub::Loop>()));
    case Sub::Background: return out(build_play_payload("background", c.get<Sub::Background>()));
    // Loops and Multi both end in the action "multi" with a "loops" array. Loops also accepts the
    // compact notation and fills in batch-wide settings, while Multi takes a JSON array alone.
    case Sub::Loops: return out(build_batch_payload(BatchKind::Loops, c.get<Sub::Loops>()));
    case Sub::Plays: return out(build_batch_payload(BatchKind::Plays, c.get<Sub::Plays>()));
    case Sub::Multi: return out(build_multi_payload(c.get<Sub::Multi>()));
    case Sub::Layer: return out(build_layer_payload(c.get<Sub::Layer>()));
    case Sub::Rapid: return out(build_rapid_payload(c.get<Sub::Rapid>()));
    case Sub::Music: return out(build_music_payload(c.get<Sub::Music>()));
    case Sub::Midi: return out(build_midi_payload(c.get<Sub::Midi>()));
    case Sub::Stop: return out(build_stop_payload(c.get<Sub::Stop>()));
    case Sub::StopObject: return out(build_stop_object_payload(c.get<Sub::StopObject>()));
    case Sub::Crossfade: return out(build_crossfade_payload(c.get<Sub::Crossfade>()));
    // These rows send nothing but a name, so the action is their only difference.
    case Sub::Pause: return with_text("pause", "name", c.get<Sub::Pause>().name);
    case Sub::Resume: return with_text("resume", "name", c.get<Sub::Resume>().name);
    case Sub::Timeresume: return with_text("timeresume", "name", c.get<Sub::Timeresume>().name);
    case Sub::List: return bare("list");
    // The builder's optional bus argument is left at its default here; effects on a bus have a row
    // and a builder of their own.
    case Sub::Effect: return out(build_effect_payload(c.get<Sub::Effect>()));
    case Sub::EffectOff: return with_text("effect_off", "name", c.get<Sub::EffectOff>().name);
    case Sub::Vst3Params: return out(build_vst3_params_payload(c.get<Sub::Vst3Params>().name));
    case Sub::Vst3Set: return out(build_vst3_set_payload(c.get<Sub::Vst3Set>()));
    case Sub::Vst3Get: return out(build_vst3_get_payload(c.get<Sub::Vst3Get>()));
    case Sub::BusEffect: return out(build_bus_effect_payload(c.get<Sub::BusEffect>()));
    // The bus travels under "sidechain_bus", not under "name" as in the rows that address a sound.
    case Sub::BusEffectClear: return with_text("bus_effect_clear", "sidechain_bus", c.get<Sub::BusEffectClear>().bus);
    case Sub::BusGain: return out(build_bus_gain_payload(c.get<Sub::BusGain>()));
    case Sub::BusRoute: return out(build_bus_route_payload(c.get<Sub::BusRoute>()));
    case Sub::BusParent: return out(build_bus_parent_payload(c.get<Sub::BusParent>()));
    case Sub::BusTap: return out(build_bus_tap_payload(c.get<Sub::BusTap>()));
    case Sub::SidechainSend: return out(build_sidechain_send_payload(c.get<Sub::SidechainSend>()));
    case Sub::Duck: return out(build_duck_payload(c.get<Sub::Duck>()));
    case Sub::DuckOff: return with_text("duck_off", "name", c.get<Sub::DuckOff>().name);
    case Sub::Tie: return out(build_tie_payload(c.get<Sub::Tie>()));
    case Sub::TieDefaultRecover: return out(build_tie_default_recover_payload(c.get<Sub::TieDefaultRecover>().mode));
    case Sub::Untie: return with_text("untie", "name", c.get<Sub::Untie>().name);
    case Sub::Ties: return bare("ties");
    case Sub::Lfo: return out(build_lfo_payload(c.get<Sub::Lfo>()));
    // Two keys are needed, the name and the parameter, so with_text does not fit. AutomationOff
    // has the same shape with a different action.
    case Sub::LfoOff: {
      Payload p = new_payload("lfo_off");
      p["name"] = c.get<Sub::LfoOff>().name;
      p["param"] = c.get<Sub::LfoOff>().param;
      return out(std::move(p));
    }
    case Sub::Tremolo: return out(build_tremolo_payload(c.get<Sub::Tremolo>()));
    case Sub::TremoloOff: return with_text("tremolo_off", "name", c.get<Sub::TremoloOff>().name);
    case Sub::Automation: return out(build_automation_payload(c.get<Sub::Automation>()));
    case Sub::AutomationOff: {
      Payload p = new_payload("automation_off");
      p["name"] = c.get<Sub::AutomationOff>().name;
      p["param"] = c.get<Sub::AutomationOff>().param;
      return out(std::move(p));
    }
    case Sub::Pan: return out(build_pan_payload(c.get<Sub::Pan>()));
    case Sub::Pitch: return out(build_pitch_payload(c.get<Sub::Pitch>()));
    case Sub::Scene: return out(build_scene_payload(c.get<Sub::Scene>()));
    case Sub::Object: return out(build_object_payload(c.get<Sub::Object>()));
    case Sub::LoadObject: return out(build_load_object_payload(c.get<Sub::LoadObject>()));
    // The name is put in before with_volume takes over the payload, because that helper adds the
    // volume and returns the finished outcome.
    case Sub::Volume: {
      Payload p = new_payload("volume");
      p["name"] = c.get<Sub::Volume>().name;
      return with_volume(std::move(p), c.get<Sub::Volume>().volume, "Missing volume");
    }
    // No name is added, so the request carries just the volume. The last argument is the error
    // shown when the text yields no value.
    case Sub::VolumeAll:
      return with_volume(new_payload("volume_all"), c.get<Sub::VolumeAll>().volume, "Missing volume_all value");
    case Sub::SpeechVolume:
      return with_volume(new_payload("speech_volume"), c.get<Sub::SpeechVolume>().volume,
                         "Missing speech_volume value");
    case Sub::RepeatDelay: return out(build_repeat_delay_payload(c.get<Sub::RepeatDelay>()));
    case Sub::Listener: return out(build_listener_payload(c.get<Sub::Listener>()));
    case Sub::Spatial: return out(build_spatial_payload(c.get<Sub::Spatial>()));
    case Sub::Occlusion: return out(build_occlusion_payload(c.get<Sub::Occlusion>()));
    case Sub::Hrir: return out(build_hrir_payload(c.get<Sub::Hrir>()));
    case Sub::HrirList: return bare("hrir_list");
    case Sub::Cache: return out(build_cache_payload(c.get<Sub::Cache>()));
    case Sub::WarmCache: return out(build_warm_cache_payload(c.get<Sub::WarmCache>()));
    // Both renders use the same arguments and builder; the action tells them apart.
    case Sub::Render: return out(build_render_payload("render", c.get<Sub::Render>()));
    case Sub::RenderMix: return out(build_render_payload("render_mix", c.get<Sub::RenderMix>()));
    // The pointer refers into `c`, which lives until this function returns, so it stays valid
    // while the payload is built. The off rows have no arguments and pass nullptr instead.
    case Sub::DebugOn: return out(build_log_toggle_payload(true, &c.get<Sub::DebugOn>(), "debug_on"));
    case Sub::DebugOff: return out(build_log_toggle_payload(false, nullptr, "debug_off"));
    case Sub::ErrorLogOn: return out(build_log_toggle_payload(true, &c.get<Sub::ErrorLogOn>(), "error_log_on"));
    case Sub::ErrorLogOff: return out(build_log_toggle_payload(false, nullptr, "error_log_off"));
    // The argument is called path on the client side but goes out under "file", the key the bank,
    // manifest, preset, soundfont and cache pin rows share.
    case Sub::LoadBank: return with_text("load_bank", "file", c.get<Sub::LoadBank>().path);
    case Sub::ReloadBank: return with_text("reload_bank", "file", c.get<Sub::ReloadBank>().path);
    case Sub::UnloadBank: return with_text("unload_bank", "file", c.get<Sub::UnloadBank>().path);
    // The engine's action is not always the subcommand's name: Banks sends "list_banks", and
    // further down SoundfontLoad sends "load_soundfont". Renaming a subcommand must leave these
    // strings alone.
    case Sub::Banks: return bare("list_banks");
    case Sub::DumpBankPaths: return with_text("dump_bank_paths", "file", c.get<Sub::DumpBankPaths>().path);
    case Sub::GainManifest: return out(build_gain_manifest_payload(c.get<Sub::GainManifest>()));
    case Sub::ApplyGainManifest: return with_text("apply_gain_manifest", "file", c.get<Sub::ApplyGainManifest>().path);
    case Sub::PresetMorph: return out(build_preset_morph_payload(c.get<Sub::PresetMorph>()));
    case Sub::SavePreset: return with_text("save_preset", "file", c.get<Sub::SavePreset>().file);
    case Sub::LoadPreset: return with_text("load_preset", "file", c.get<Sub::LoadPreset>().file);
    case Sub::LoadPresetTracks: return out(build_load_preset_tracks_payload(c.get<Sub::LoadPresetTracks>()));
    case Sub::Tempo: return out(build_tempo_payload(c.get<Sub::Tempo>()));
    case Sub::Transport: return out(build_transport_payload(c.get<Sub::Transport>()));
    case Sub::Pos: return out(build_pos_payload(c.get<Sub::Pos>()));
    // One builder serves both analyses, as with the renders above.
    case Sub::Analyze: return out(build_analyze_payload("analyze", c.get<Sub::Analyze>()));
    case Sub::AnalyzeLoudness: return out(build_analyze_payload("analyze_loudness", c.get<Sub::AnalyzeLoudness>()));
    case Sub::Spotify: return out(build_spotify_payload(c.get<Sub::Spotify>()));
    case Sub::CachePin: return with_text("cache_pin", "file", c.get<Sub::CachePin>().file);
    case Sub::CacheUnpin: return with_text("cache_unpin", "file", c.get<Sub::CacheUnpin>().file);
    case Sub::CacheClear: return bare("cache_clear");
    case Sub::CacheCleanup: return bare("cache_cleanup");
    case Sub::CacheList: return bare("cache_list");
    case Sub::Status: return bare("status");
    case Sub::Meters: return bare("meters");
    case Sub::InputStart: return out(build_input_start_payload(c.get<Sub::InputStart>()));
    case Sub::InputStop: return with_text("input_stop", "name", c.get<Sub::InputStop>().name);
    case Sub::InputList: return bare("input_list");
    case Sub::InputDevices: return bare("input_devices");
    // Answered by the client itself. The notice is copied into a string because ShowNotice owns
    // its text, and build_step prints it.
    case Sub::Dashboard: return ShowNotice{std::string(kDashboardNotice)};
    // Also handled without the engine: the arguments are moved out of the command, and build_step
    // passes them to log_to_xlsx.
    case Sub::LogToXlsx: return ExportLogs{std::move(c.get<Sub::LogToXlsx>())};
    case Sub::OcclusionZone: return out(build_occlusion_zone_payload(c.get<Sub::OcclusionZone>().target));
    case Sub::OcclusionClear: return bare("occlusion_clear");
    case Sub::OcclusionList: return bare("occlusion_list");
    // Start, stop and status carry no arguments. Set and beats go to builders that return a
    // BuildResult, so a bad value is reported before anything is sent.
    case Sub::TransportStart: return bare("transport_start");
    case Sub::TransportStop: return bare("transport_stop");
    case Sub::TransportSet: return out(build_transport_set_payload(c.get<Sub::TransportSet>()));
    case Sub::TransportStatus: return bare("transport_status");
    case Sub::TransportBeats: return out(build_transport_beats_payload(c.get<Sub::TransportBeats>()));
    case Sub::SoundfontLoad: return with_text("load_soundfont", "file", c.get<Sub::SoundfontLoad>().path);
    case Sub::Soundfonts: return bare("list_soundfonts");
    case Sub::UnloadSoundfont: return with_text("unload_soundfont", "file", c.get<Sub::UnloadSoundfont>().path);
    case Sub::Script: return out(build_script_payload(c.get<Sub::Script>().target));
    case Sub::Speak: return out(build_speak_payload(c.get<Sub::Speak>()));
    case Sub::SpeechNative: return out(build_speak_native_payload(c.get<Sub::SpeechNative>()));
    // Stop and kill send the same shape of request; what sets them apart is the action alone.
    case Sub::SpeechNativeStop: return with_text("speech_native_stop", "name", c.get<Sub::SpeechNativeStop>().name);
    case Sub::SpeechNativeKill: return with_text("speech_native_kill", "name", c.get<Sub::SpeechNativeKill>().name);
    case Sub::SpeechNativeList: return bare("speech_native_list");
    case Sub::SpeechList: return bare("speech_list");
    case Sub::SpeechNew: return out(build_speech_new_payload(c.get<Sub::SpeechNew>()));
    // The two set rows share a builder and argument type, with the action choosing between them.
    case Sub::SpeechSet: return out(build_speech_set_payload("speech_set", c.get<Sub::SpeechSet>()));
    case Sub::SpeechNativeSet: return out(build_speech_set_payload("speech_native_set", c.get<Sub::SpeechNativeSet>()));
    case Sub::SpeechVoices: return out(build_speech_voices_payload(c.get<Sub::SpeechVoices>()));
    case Sub::SpeechClear: return with_text("speech_clear", "name", c.get<Sub::SpeechClear>().name);
    case Sub::SpeechKill: return with_text("speech_kill", "name", c.get<Sub::SpeechKill>().name);
    case Sub::Nvda: return out(build_nvda_payload(c.get<Sub::Nvda>()));
    case Sub::SpeechStop: return with_text("speech_stop", "name", c.get<Sub::SpeechStop>().name);
    case Sub::Send: return out(build_send_payload(c.get<Sub::Send>()));
    // On the process command line main.cpp takes Session out before a step is built, so this row
    // answers a session command given inside a session.
    case Sub::Session: return BuildError{"Session command cannot be nested"};
  }
  // Reached only if sub() holds a value outside the listed cases; it also gives the function a
  // result on that path.
  return BuildError{"unknown subcommand"};
}

}  // namespace velmora::cli

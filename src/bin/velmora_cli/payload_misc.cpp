// Requests for placement and stopping, scenes, transport, cache, logs,
// tempo, speech, the media player, files, renders and analysis.
#include <sys/stat.h>

#include "bin/velmora_cli/grammar.hpp"
#include "bin/velmora_cli/payload_util.hpp"

namespace velmora::cli {

using namespace payload_detail;

// ---------------------------------------------------------------------------
// Placement and stopping

BuildResult build_pan_payload(const PanArgs& a) {
  VELMORA_TRY(pan, required_float(a.pan, "Missing pan"));
  // The pan value is required, while the duration has 0 as its fallback. Both are converted before
  // the payload is made, so an error leaves nothing to undo.
  VELMORA_TRY(duration, parse_float_or_range(a.duration, 0.0f));
  Payload p = new_payload("pan");
  p["pan"] = float_json(pan);
  put_float(p, "duration", duration);
  p["name"] = a.name;
  return p;
}

BuildResult build_pitch_payload(const PitchArgs& a) {
  VELMORA_TRY(semitones, required_float(a.semitones, "Missing semitones"));
  VELMORA_TRY(duration, parse_float_or_range(a.duration, 0.0f));
  Payload p = new_payload("pitch");
  p["semitones"] = float_json(semitones);
  put_float(p, "duration", duration);
  p["name"] = a.name;
  return p;
}

BuildResult build_pos_payload(const PosArgs& a) {
  VELMORA_TRY(x, required_float(a.x, "Missing x"));
  VELMORA_TRY(z, required_float(a.z, "Missing z"));
  // Only the height may be left out, with 0 as its fallback; x and z must be given. The height is
  // also converted last, so a missing x or z is reported before a bad y.
  VELMORA_TRY(y, parse_float_or_range(a.y, 0.0f));
  Payload p = new_payload("pos");
  p["pos_x"] = float_json(x);
  p["pos_z"] = float_json(z);
  put_float(p, "pos_y", y);
  p["name"] = a.name;
  return p;
}

BuildResult build_listener_payload(const ListenerArgs& a) {
  VELMORA_TRY(x, required_float(a.x, "Missing x"));
  VELMORA_TRY(y, required_float(a.y, "Missing y"));
  VELMORA_TRY(z, required_float(a.z, "Missing z"));
  // The angles have no fallback, unlike the three coordinates, which are required. An angle that
  // was not given stays empty up to put_float and is not turned into 0.
  VELMORA_TRY(yaw, parse_float_or_range(a.yaw));
  VELMORA_TRY(pitch, parse_float_or_range(a.pitch));
  Payload p = new_payload("listener");
  p["listener_x"] = float_json(x);
  p["listener_y"] = float_json(y);
  p["listener_z"] = float_json(z);
  put_float(p, "listener_yaw", yaw);
  put_float(p, "listener_pitch", pitch);
  return p;
}

BuildResult build_spatial_payload(const SpatialArgs& a) {
  // None of the five numbers has a fallback. With 0 as a fallback, a command that changes just the
  // air absorption would also carry the position 0, 0, 0.
  VELMORA_TRY(air, parse_float_or_range(a.air));
  VELMORA_TRY(occlusion, parse_float_or_range(a.occlusion));
  VELMORA_TRY(x, parse_float_or_range(a.x));
  VELMORA_TRY(y, parse_float_or_range(a.y));
  VELMORA_TRY(z, parse_float_or_range(a.z));
  Payload p = new_payload("spatial");
  put_float(p, "air_absorption", air);
  put_float(p, "occlusion", occlusion);
  put_float(p, "pos_x", x);
  put_float(p, "pos_y", y);
  put_float(p, "pos_z", z);
  put_text(p, "spatial_mode", a.mode);
  p["name"] = a.name;
  return p;
}

Payload build_hrir_payload(const HrirArgs& a) {
  Payload p = new_payload("hrir_profile");
  p["name"] = a.name;
  put_text(p, "file", a.file);
  return p;
}

// Sorts out the short forms of the command before any number is converted. It works on copies of
// name, fadeout and soft, because the arguments are const and the short forms move a word from one
// field to another.
BuildResult build_stop_payload(const StopArgs& a) {
  std::string name = a.name;
  OptText fadeout = a.fadeout;
  bool soft = a.soft;
  // "stop 2.5" arrives with the name "2.5" and no fade-out; it becomes the name "all" with a
  // fade-out of 2.5. A track whose name is a number can still be stopped by giving a fade-out too:
  // "stop 42 0" keeps the name "42".
  if (!fadeout && name != "all" && parse_float_text(name)) {
    fadeout = name;  // a lone number is the fade-out of every track
    name = "all";
  } else if (fadeout && !soft && *fadeout == "soft") {
    // "stop drums soft" puts the word into the fade-out slot. Clearing the slot lets the fallback
    // 0 apply below; otherwise the word "soft" would reach the number parser. If soft is already
    // set, the slot is left as it is.
    soft = true;
    fadeout.reset();
  }
  VELMORA_TRY(fade, parse_float_or_range(fadeout, 0.0f));
  Payload p = new_payload("stop");
  put_float(p, "fadeout", fade);
  p["name"] = name;
  put_true(p, "soft_stop", soft);
  return p;
}

BuildResult build_stop_object_payload(const StopObjectArgs& a) {
  OptText fadeout = a.fadeout;
  bool soft = a.soft;
  // The same reading of "soft" as in build_stop_payload, to be kept in step with it. The
  // lone-number form is missing on purpose of the grammar here: an object named "2" stays the
  // object's name.
  if (fadeout && !soft && *fadeout == "soft") {
    soft = true;
    fadeout.reset();
  }
  VELMORA_TRY(fade, parse_float_or_range(fadeout, 0.0f));
  Payload p = new_payload("stop_object");
  put_float(p, "fadeout", fade);
  p["name"] = a.name;
  put_text(p, "option", a.option);
  put_true(p, "soft_stop", soft);
  return p;
}

// ---------------------------------------------------------------------------
// Scenes, transport, cache, logs and tempo

Payload build_scene_payload(const SceneCmd& cmd) {
  switch (cmd.action.index()) {
    case SceneCmd::Start:
    case SceneCmd::Reload: {
      // Both alternatives need a common type for this choice to compile. They are fetched by
      // index, since std::get by type is ill-formed when a variant holds the same type twice. As
      // long as the types are the same, the reference points into cmd and nothing is copied.
      const auto& s = cmd.action.index() == SceneCmd::Start ? std::get<SceneCmd::Start>(cmd.action)
                                                            : std::get<SceneCmd::Reload>(cmd.action);
      Payload p = new_payload(cmd.action.index() == SceneCmd::Start ? "scene_start" : "scene_reload");
      p["name"] = s.name;
      put_text(p, "file", s.file);
      return p;
    }
    case SceneCmd::Stop: {
      Payload p = new_payload("scene_stop");
      const auto& s = std::get<SceneCmd::Stop>(cmd.action);
      // A stop without a scene name sends no "name" key at all, which keeps it distinct from a
      // request with an empty name.
      if (!s.name.empty()) p["name"] = s.name;
      return p;
    }
    // Takes every action without a case of its own, so a new alternative needs its case above or
    // it is sent as a list request.
    default: return new_payload("scene_list");
  }
}

BuildResult build_transport_set_payload(const TransportSetArgs& a) {
  VELMORA_TRY(seconds, required_float(a.seconds, "Missing seconds"));
  Payload p = new_payload("transport_set");
  p["transport_pos"] = float_json(seconds);
  return p;
}

BuildResult build_transport_beats_payload(const TransportBeatsArg& a) {
  VELMORA_TRY(top, parse_int_or_range(a.sig_top));
  VELMORA_TRY(bottom, parse_int_or_range(a.sig_bottom));
  Payload p = new_payload("transport_beats");
  // The two halves of the signature are independent: with only a top of 7 given, the request holds
  // "sig_top" 7 and no "sig_bottom".
  if (top) p["sig_top"] = *top;
  if (bottom) p["sig_bottom"] = *bottom;
  return p;
}

// Returns a BuildResult because setting the position and the beats can fail on their numbers; the
// other actions carry no values.
BuildResult build_transport_payload(const TransportCmd& cmd) {
  switch (cmd.action.index()) {
    case TransportCmd::Start: return new_payload("transport_start");
    case TransportCmd::Stop: return new_payload("transport_stop");
    case TransportCmd::Set: return build_transport_set_payload(std::get<TransportCmd::Set>(cmd.action));
    case TransportCmd::Status: return new_payload("transport_status");
    // The default assumes Beats. Another alternative that ended up here would make std::get throw
    // std::bad_variant_access, so a new action needs its own case.
    default: return build_transport_beats_payload(std::get<TransportCmd::Beats>(cmd.action));
  }
}

// Pin and Unpin carry a file; the remaining actions are complete with their request name.
Payload build_cache_payload(const CacheArgs& a) {
  switch (a.action.index()) {
    case CacheArgs::Pin: {
      Payload p = new_payload("cache_pin");
      p["file"] = std::get<CacheArgs::Pin>(a.action).file;
      return p;
    }
    case CacheArgs::Unpin: {
      Payload p = new_payload("cache_unpin");
      p["file"] = std::get<CacheArgs::Unpin>(a.action).file;
      return p;
    }
    case CacheArgs::Clear: return new_payload("cache_clear");
    case CacheArgs::Cleanup: return new_payload("cache_cleanup");
    default: return new_payload("cache_list");
  }
}

BuildResult build_warm_cache_payload(const WarmCacheArgs& a) {
  VELMORA_TRY(limit, parse_int_or_range(a.limit));
  Payload p = new_payload("warm_cache");
  // The pattern is sent as text under "file" and is not expanded into file names here.
  p["file"] = a.pattern;
  if (limit) p["limit"] = *limit;
  return p;
}

// The action does two jobs: it names the request and selects the default log path. args may be
// null, and it is not looked at when the log is switched off, so an off request carries no "file".
Payload build_log_toggle_payload(bool on, const DebugArgs* args, std::string_view action) {
  Payload p = new_payload(action);
  if (on) {
    if (args && args->path)
      p["file"] = *args->path;
    else
      p["file"] = action == "debug_on" ? "/tmp/velmora_debug.log" : "/tmp/velmora_error.log";
  }
  return p;
}

BuildResult build_tempo_payload(const TempoArg& a) {
  VELMORA_TRY(bpm, required_float(a.bpm, "Missing bpm"));
  Payload p = new_payload("tempo");
  p["tempo"] = float_json(bpm);
  return p;
}

// ---------------------------------------------------------------------------
// Speech and the media player

namespace {

// A template because the two speech commands have separate argument types with the same field
// names. Both must keep rate, name, text, voice, interrupt and uninterruptible. Only the rate can
// fail, and it is converted before the payload is built.
template <class A>
BuildResult speak_like(std::string_view action, const A& a) {
  VELMORA_TRY(rate, parse_float_or_range(a.rate));
  Payload p = new_payload(action);
  put_float(p, "rate", rate);
  p["name"] = a.name;
  p["text"] = a.text;
  put_text(p, "voice", a.voice);
  put_true(p, "interrupt", a.interrupt);
  put_true(p, "uninterruptible", a.uninterruptible);
  return p;
}

// The same test as in payload_effects.cpp. The unnamed namespace gives each file its own copy, so
// the two do not clash at link time; a change to one does not reach the other.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

BuildResult build_speak_payload(const SpeakArgs& a) { return speak_like("speak", a); }
BuildResult build_speak_native_payload(const SpeakNativeArgs& a) { return speak_like("speak_native", a); }

BuildResult build_speech_new_payload(const SpeechNewArgs& a) {
  VELMORA_TRY(rate, parse_float_or_range(a.rate));
  Payload p = new_payload("speech_new");
  put_float(p, "rate", rate);
  // The name is optional here and goes through put_text, while build_speech_set_payload writes it
  // directly because it has to say which voice setup it changes.
  put_text(p, "name", a.name);
  put_text(p, "voice", a.voice);
  return p;
}

BuildResult build_speech_set_payload(std::string_view action, const SpeechSetArgs& a) {
  VELMORA_TRY(rate, parse_float_or_range(a.rate));
  Payload p = new_payload(action);
  put_float(p, "rate", rate);
  p["name"] = a.name;
  put_text(p, "voice", a.voice);
  return p;
}

Payload build_speech_voices_payload(const SpeechVoicesArgs& a) {
  Payload p = new_payload("speech_voices");
  // "file" is where the list of voices is to go, not something to read.
  p["file"] = a.out;
  return p;
}

Payload build_nvda_payload(const NvdaArgs& a) {
  Payload p = new_payload("nvda");
  p["text"] = a.text;
  put_true(p, "interrupt", a.interrupt);
  return p;
}

BuildResult build_spotify_payload(const SpotifyArgs& a) {
  Payload p = new_payload("spotify");
  p["name"] = a.verb;
  // A volume is looked at only when one was given, so a verb without a volume passes. A bad volume
  // returns from the whole function and drops the payload begun above.
  if (a.volume) {
    VELMORA_TRY(volume, required_float(a.volume, "Missing volume"));
    p["volume"] = float_json(volume);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Files, renders and analysis

Payload build_object_payload(const ObjectArgs& a) {
  Payload p = new_payload("object");
  // Decided by spelling alone, without a look at the disk: "sounds/kick" and "kick.wav" are files,
  // "kick" is a name, and so is no name that contains a dot. build_script_payload asks the disk
  // instead.
  const bool is_file = a.target.find_first_of("/.") != std::string::npos;
  p[is_file ? "file" : "name"] = a.target;
  put_text(p, "option", a.option);
  // Must follow the target: for a file the override adds a name beside "file", and for a named
  // object it takes the place of the name written above.
  put_text(p, "name", a.name_override);
  return p;
}

Payload build_load_object_payload(const LoadObjectArgs& a) {
  Payload p = new_payload("load_object");
  p["file"] = a.file;
  put_text(p, "name", a.name);
  return p;
}

Payload build_script_payload(const std::string& target) {
  Payload p = new_payload("script");
  // A script counts as a file only if the path exists now, so a mistyped path is sent as a script
  // name and not reported here.
  p[path_exists(target) ? "file" : "name"] = target;
  return p;
}

BuildResult build_render_payload(std::string_view action, const RenderArgs& a) {
  // The plays are read first, so broken JSON is reported before a bad loudness or bit depth. The
  // parser's own message is kept behind the prefix.
  auto plays = read_json_bounded(a.plays);
  if (!plays) return velmora::err("Invalid plays JSON: " + plays.error());
  VELMORA_TRY(lufs, parse_float_or_range(a.lufs));
  VELMORA_TRY(bit_depth, parse_int_or_range(a.bit_depth));
  Payload p = new_payload(action);
  // The parsed tree can be large, so it is moved; plays must not be read after this line.
  p["plays"] = std::move(*plays);
  put_float(p, "lufs_target", lufs);
  if (bit_depth) p["bit_depth"] = *bit_depth;
  p["to_file"] = a.out;
  // The engine meets a loudness target only without normalisation, so a
  // target given here turns it off.
  p["normalize"] = a.normalize && !lufs;
  put_text(p, "stems_dir", a.stems);
  return p;
}

BuildResult build_analyze_payload(std::string_view action, const AnalyzeArgs& a) {
  // The limit is converted before the payload is made, and its key appears only when a limit was
  // given. The caller's action names the request.
  VELMORA_TRY(limit, parse_int_or_range(a.limit));
  Payload p = new_payload(action);
  if (limit) p["limit"] = *limit;
  p["file"] = a.pattern;
  return p;
}

BuildResult build_gain_manifest_payload(const GainManifestArgs& a) {
  VELMORA_TRY(lufs, parse_float_or_range(a.target_lufs));
  Payload p = new_payload("gain_manifest");
  put_float(p, "lufs_target", lufs);
  // "file" carries the input pattern and "to_file" the path of the result; swapping them would
  // turn the output into the input.
  p["file"] = a.pattern;
  p["to_file"] = a.out;
  return p;
}

BuildResult build_preset_morph_payload(const PresetMorphArgs& a) {
  // A morph has no fallback duration, unlike pan and pitch: leaving it out is an error.
  VELMORA_TRY(duration, required_float(a.duration, "Missing duration"));
  Payload p = new_payload("preset_morph");
  p["duration"] = float_json(duration);
  p["file"] = a.file;
  return p;
}

Payload build_load_preset_tracks_payload(const PresetTracksArgs& a) {
  Payload p = new_payload("load_preset_tracks");
  p["file"] = a.file;
  p["name"] = a.pattern;
  return p;
}

BuildResult build_input_start_payload(const InputStartArgs& a) {
  // The three numbers are optional and have no fallback. They are converted in this order before
  // anything is written, so a bad duration is reported ahead of a bad buffer size.
  VELMORA_TRY(duration, parse_float_or_range(a.duration));
  VELMORA_TRY(monitor_gain, parse_float_or_range(a.monitor_gain));
  VELMORA_TRY(buffer, parse_int_or_range(a.buffer));
  Payload p = new_payload("input_start");
  put_float(p, "duration", duration);
  put_float(p, "monitor_gain", monitor_gain);
  if (buffer) p["input_buffer_size"] = *buffer;
  p["name"] = a.name;
  p["file"] = a.out;
  put_text(p, "input_device", a.device);
  put_text(p, "input_format", a.format);
  return p;
}

}  // namespace velmora::cli

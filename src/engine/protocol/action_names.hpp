/*
 * Holds the sorted name table and looks a name up in it by binary search. The search relies on the
 * order, so a compile-time check walks the table and a misplaced or repeated entry stops the
 * build. The table is constant, so lookups share no mutable state. The index returned is a place
 * in the list: adding a name shifts the index of those sorted after it.
 */
#pragma once
// Every action name the engine answers to, sorted byte-wise: the protocol's
// vocabulary, declared once. A feature registers rows only for names on this
// list; a name on it with no row yet answers "Error: unknown action '...'".
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora {

// Order is by byte value, where '_' (0x5F) comes before the lower-case letters: "time_resume"
// precedes "timeresume", and "tie_default_recover" precedes "ties". A name that is a prefix of
// another comes first.
inline constexpr std::string_view kActionNameList[] = {
    "analyze", "analyze_loudness", "analyze_lufs", "apply_gain_manifest", "automation", "automation_off",
    "background", "banks", "bgm", "bus_effect", "bus_effect_clear", "bus_gain", "bus_parent", "bus_route",
    "bus_tap", "cache_cleanup", "cache_clear", "cache_list", "cache_pin", "cache_unpin", "crossfade",
    "debug_off", "debug_on", "duck", "duck_off", "dump_bank_paths", "effect", "effect_off", "effect_remove",
    "error_log_off", "error_log_on", "gain_manifest", "hrir", "hrir_list", "hrir_profile", "input_devices",
    "input_list", "input_record", "input_start", "input_stop", "layer", "lfo", "lfo_off", "list",
    "list_banks", "list_soundfonts", "listener", "load_bank", "load_object", "load_preset",
    "load_preset_tracks", "load_soundfont", "loop", "meters", "midi", "multi", "music", "nvda", "object",
    "object_stop", "occlusion_clear", "occlusion_list", "occlusion_zone", "occlusion_zones", "pan", "pause",
    "pitch", "play", "plays", "pos", "preset_morph", "rapid", "reload_bank", "render", "render_mix",
    "repeat_delay", "resume", "save_preset", "scene", "scene_list", "scene_reload", "scene_start",
    "scene_stop", "scenes", "script", "sidechain_send", "soundfont_load", "soundfonts", "spatial", "speak",
    "speak_kill", "speak_list", "speak_native", "speak_stop", "speech", "speech_clear", "speech_kill",
    "speech_list", "speech_native", "speech_native_kill", "speech_native_list", "speech_native_set",
    "speech_native_stop", "speech_new", "speech_set", "speech_stop", "speech_voices", "speech_volume",
    "spotify", "status", "stop", "stop_object", "tap", "tap_playback", "tempo", "tie", "tie_default_recover",
    "ties", "time_resume", "timeresume", "transport_beats", "transport_set", "transport_start",
    "transport_status", "transport_stop", "tremolo", "tremolo_off", "unload_bank", "unload_banks",
    "unload_soundfont", "untie", "volume", "volume_all", "vst3_get", "vst3_param", "vst3_params", "vst3_set",
    "vwav_debug_off", "vwav_debug_on", "vwav_info", "vwav_meta", "wait", "warm_cache",
};

inline constexpr std::size_t kActionNameCount = std::size(kActionNameList);

namespace detail {
constexpr bool action_names_sorted() {
  // Starts at 1 because each step compares an entry with the one before it. The strict '<' also
  // fails on two equal neighbours.
  for (std::size_t i = 1; i < kActionNameCount; ++i)
    if (!(kActionNameList[i - 1] < kActionNameList[i])) return false;
  return true;
}
}  // namespace detail
static_assert(detail::action_names_sorted(), "action names must be sorted and free of duplicates");

// The position of an exact, case-sensitive name in the list, or none.
constexpr std::optional<std::size_t> action_name_index(std::string_view name) {
  const auto* end = std::end(kActionNameList);
  // Finds the first entry not less than `name`, which need not be a match: "pla" lands on "play".
  const auto* it = std::lower_bound(std::begin(kActionNameList), end, name);
  // The end test must come first, since a name sorting after "warm_cache" leaves nothing to
  // dereference.
  if (it == end || *it != name) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kActionNameList));
}

}  // namespace velmora

// Requests for effects, buses, VST3 parameters, occlusion zones, `send`,
// ducking and the modulation commands.
#include <sys/stat.h>

#include "bin/velmora_cli/payload_util.hpp"

namespace velmora::cli {

using namespace payload_detail;

namespace {

// key=value items of the effect builders; items that form no pair are skipped.
void put_effect_pairs(Payload& p, const std::vector<std::string>& params) {
  for (const auto& item : params) {
    // The first "=" splits the item, so "curve=a=b" gives the key "curve" and the value "a=b".
    // Both views point into the item and are copied only when the key is stored.
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = trim_white(std::string_view(item).substr(0, eq));
    const std::string_view value = trim_white(std::string_view(item).substr(eq + 1));
    // "mix=" and "=0.5" are dropped without an error, unlike in build_send_payload, which rejects
    // an empty key. A key given twice keeps its last value.
    if (key.empty() || value.empty()) continue;
    p[std::string(key)] = typed_json_value(value);
  }
}

// True for whatever stat can reach, directories included. Every failure of stat counts as absent,
// also a parent directory that may not be searched. A relative path is resolved against the
// working directory of this process.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// One builder for both effect requests: a given bus selects "bus_effect" and is the target, and
// a.name is then not read. The pairs go in after the fixed keys, so their keys share one level
// with "effect" and the target.
Payload build_effect_payload(const EffectArgs& a, const std::optional<std::string>& bus) {
  Payload p = new_payload(bus ? "bus_effect" : "effect");
  if (bus)
    p["sidechain_bus"] = *bus;
  else
    p["name"] = a.name;
  p["effect"] = a.effect;
  put_effect_pairs(p, a.params);
  return p;
}

Payload build_bus_effect_payload(const BusEffectArgs& a) {
  // The braces fill EffectArgs in its declared order: name, effect, params. The empty name is only
  // a filler, because the bus takes its place as the target.
  return build_effect_payload(EffectArgs{std::string(), a.effect, a.params}, a.bus);
}

Payload build_vst3_params_payload(const std::string& name) {
  Payload p = new_payload("vst3_params");
  p["name"] = name;
  return p;
}

BuildResult build_vst3_set_payload(const Vst3SetArgs& a) {
  // The value is converted before the request exists, so a bad one returns its error and no
  // half-filled payload.
  VELMORA_TRY(value, required_float(a.value, "Missing vst3 value"));
  Payload p = new_payload("vst3_set");
  p["name"] = a.name;
  p["vst3_param"] = a.param;
  p["vst3_value"] = float_json(value);
  return p;
}

Payload build_vst3_get_payload(const Vst3GetArgs& a) {
  Payload p = new_payload("vst3_get");
  p["name"] = a.name;
  p["vst3_param"] = a.param;
  return p;
}

BuildResult build_bus_gain_payload(const BusGainArgs& a) {
  VELMORA_TRY(volume, required_float(a.volume, "Missing bus gain"));
  Payload p = new_payload("bus_gain");
  p["sidechain_bus"] = a.bus;
  p["volume"] = float_json(volume);
  return p;
}

Payload build_bus_route_payload(const BusRouteArgs& a) {
  Payload p = new_payload("bus_route");
  p["name"] = a.name;
  p["sidechain_bus"] = a.bus;
  return p;
}

Payload build_bus_parent_payload(const BusParentArgs& a) {
  Payload p = new_payload("bus_parent");
  p["sidechain_bus"] = a.bus;
  put_text(p, "parent", a.parent);
  return p;
}

BuildResult build_bus_tap_payload(const BusTapArgs& a) {
  VELMORA_TRY(frames, parse_int_or_range(a.frames));
  Payload p = new_payload("bus_tap");
  p["sidechain_bus"] = a.bus;
  p["file"] = a.file;
  // The frame count is optional; without one the key stays out instead of being sent as 0.
  if (frames) p["tap_frames"] = *frames;
  return p;
}

Payload build_sidechain_send_payload(const SidechainSendArgs& a) {
  Payload p = new_payload("sidechain_send");
  p["name"] = a.name;
  p["sidechain_bus"] = a.bus;
  return p;
}

// The action is a variant and index() tells which alternative it holds, so the enum constants must
// follow the order of the alternatives. A new alternative without its own case would go out as
// "occlusion_list".
Payload build_occlusion_payload(const OcclusionArgs& a) {
  switch (a.action.index()) {
    case OcclusionArgs::Zone: return build_occlusion_zone_payload(std::get<OcclusionArgs::Zone>(a.action).target);
    case OcclusionArgs::Clear: return new_payload("occlusion_clear");
    default: return new_payload("occlusion_list");
  }
}

Payload build_occlusion_zone_payload(const std::string& target) {
  Payload p = new_payload("occlusion_zone");
  // The disk decides at the moment of the call: "hall" is sent as a name, but as a file if the
  // working directory holds an entry called "hall".
  p[path_exists(target) ? "file" : "name"] = target;
  return p;
}

BuildResult build_send_payload(const SendArgs& a) {
  Payload p = new_payload(a.action);
  for (const auto& item : a.kv) {
    const auto eq = item.find('=');
    // Stricter than the effect pairs: one bad item fails the whole command, and the keys gathered
    // so far are dropped with the local payload. An empty value is let through, so "gain=" passes
    // empty text to typed_json_value.
    if (eq == std::string::npos) return velmora::err("key=value pair missing value");
    const std::string_view key = trim_white(std::string_view(item).substr(0, eq));
    if (key.empty()) return velmora::err("key=value pair requires a key");
    p[std::string(key)] = typed_json_value(trim_white(std::string_view(item).substr(eq + 1)));
  }
  return p;
}

BuildResult build_duck_payload(const DuckArgs& a) {
  // Each second argument is the fallback for a setting that was not given. The first setting that
  // fails to convert ends the build, in the order threshold, ratio, attack, release, gain.
  VELMORA_TRY(threshold, parse_float_or_range(a.threshold, 0.1f));
  VELMORA_TRY(ratio, parse_float_or_range(a.ratio, 2.0f));
  VELMORA_TRY(attack, parse_float_or_range(a.attack_ms, 25.0f));
  VELMORA_TRY(release, parse_float_or_range(a.release_ms, 150.0f));
  VELMORA_TRY(min_gain, parse_float_or_range(a.min_gain, 0.25f));
  Payload p = new_payload("duck");
  p["name"] = a.name;
  p["sidechain_bus"] = a.bus;
  put_float(p, "sidechain_threshold", threshold);
  put_float(p, "sidechain_ratio", ratio);
  put_float(p, "sidechain_attack", attack);
  put_float(p, "sidechain_release", release);
  // The gain is passed on as it was given, with no conversion to an amount of reduction: 0.25
  // stays 0.25.
  put_float(p, "sidechain_max_reduction", min_gain);
  return p;
}

Payload build_tie_default_recover_payload(const std::string& mode) {
  Payload p = new_payload("tie_default_recover");
  p["recover"] = mode;
  return p;
}

BuildResult build_lfo_payload(const LfoArgs& a) {
  // The order of these checks picks the message: with both speed and max missing, the user reads
  // "Missing speed".
  VELMORA_TRY(speed, required_float(a.speed, "Missing speed"));
  VELMORA_TRY(min, required_float(a.min, "Missing min"));
  VELMORA_TRY(max, required_float(a.max, "Missing max"));
  Payload p = new_payload("lfo");
  p["name"] = a.name;
  p["param"] = a.param;
  p["shape"] = a.shape;
  p["speed"] = float_json(speed);
  p["min"] = float_json(min);
  p["max"] = float_json(max);
  return p;
}

BuildResult build_tremolo_payload(const TremoloArgs& a) {
  VELMORA_TRY(depth, required_float(a.depth, "Missing depth"));
  VELMORA_TRY(speed, required_float(a.speed, "Missing speed"));
  Payload p = new_payload("tremolo");
  p["name"] = a.name;
  p["depth"] = float_json(depth);
  p["speed"] = float_json(speed);
  return p;
}

Payload build_automation_payload(const AutomationArgs& a) {
  Payload p = new_payload("automation");
  p["name"] = a.name;
  p["param"] = a.param;
  p["automation_file"] = a.file;
  auto loop = parse_bool_text(a.loop_flag);
  // A loop flag that cannot be read counts as false here and is no error, which is why this
  // builder can return a plain Payload. The key is written in either case.
  p["automation_loop"] = loop.ok() && loop->value_or(false);
  return p;
}

BuildResult build_repeat_delay_payload(const RepeatDelayArgs& a) {
  VELMORA_TRY(delay, parse_float_with_expr(a.repeat_delay, 0.0f));
  Payload p = new_payload("repeat_delay");
  p["name"] = a.name;
  p["repeat_delay"] = float_json(delay.value);
  // The number is sent with or without an expression; the expression text only joins it under a
  // key of its own.
  if (delay.expr) p["repeat_delay_expr"] = *delay.expr;
  return p;
}

}  // namespace velmora::cli

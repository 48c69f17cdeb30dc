/*
 * Turns preset JSON into a list of commands plus optional spatial settings, without touching a
 * track. A name is first resolved to a path, the file is read whole, and the text is parsed either
 * as a bare array of entries or as an object that may hold the array and the settings. The first
 * bad entry rejects the whole preset, so a caller gets a complete preset or an error text.
 */
#include "engine/effects/effect_preset_file.hpp"

#include <algorithm>
#include <utility>

#include "base/file_text.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/range_values.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

namespace {

float clamp_unit(double v) { return std::clamp(static_cast<float>(v), 0.0f, 1.0f); }

// Entries are numbered from 1 in error texts. An empty list is valid and gives an empty vector.
Result<std::vector<Command>> read_entries(const std::string& path, const nlohmann::json& list) {
  std::vector<Command> out;
  out.reserve(list.size());
  std::size_t number = 0;
  for (const nlohmann::json& element : list) {
    ++number;
    const std::string at = "Error: effect preset '" + path + "' entry " + std::to_string(number);
    if (!element.is_object()) return err(at + " must be a JSON object");
    if (!element.contains("effect")) return err(at + " missing 'effect'");
    // The entry is copied because the parsed document is const and a default action may have to be
    // added. An action already present is kept, even if it is not "effect".
    nlohmann::json entry = element;
    if (!entry.contains("action")) entry["action"] = "effect";
    Result<Command> cmd = command_from_value(expand_range_values(std::move(entry)));
    if (!cmd) return err(at + " could not be parsed: " + cmd.error());
    out.push_back(std::move(cmd.value()));
  }
  return out;
}

}  // namespace

std::optional<std::string> find_effect_preset(const std::string& name) {
  if (path_exists(name)) return name;
  // A name with '/' is taken as a path only, so it never reaches the preset directories. For a
  // plain name the ".json" is always appended: "hall" tries "effect_presets/hall.json" first.
  if (name.find('/') != std::string::npos) return std::nullopt;
  for (const char* dir : {"effect_presets/", "effects/", "presets/"}) {
    std::string p = std::string(dir) + name + ".json";
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

Result<EffectPreset> read_effect_preset(const std::string& name) {
  std::optional<std::string> found = find_effect_preset(name);
  if (!found) return err("Error: effect preset '" + name + "' not found");
  Result<std::string> text = read_whole_text(*found);
  if (!text) return err("Error reading effect preset '" + *found + "': " + text.error());
  return parse_effect_preset(*found, text.value());
}

Result<EffectPreset> parse_effect_preset(const std::string& path, std::string_view text) {
  EffectPreset preset;
  preset.path = path;
  Result<nlohmann::json> doc = parse_json(text);
  if (!doc) return err("Error parsing effect preset '" + path + "': " + doc.error());
  const nlohmann::json& v = doc.value();
  // Static, so the pointer below stays valid. An object without "effects" thus yields its settings
  // and no entries.
  static const nlohmann::json kNoEffects = nlohmann::json::array();
  const nlohmann::json* list = &kNoEffects;
  if (v.is_array()) {
    list = &v;
  } else if (v.is_object()) {
    if (auto it = v.find("spatial_mode"); it != v.end() && it->is_string()) {
      const std::uint8_t mode = parse_spatial_mode(it->get<std::string>());
      // Mode 2 leaves the optional empty, and the track then keeps its stored mode.
      if (mode != 2) preset.spatial_mode = mode;
    }
    // A value that is not a number is ignored rather than refused, unlike a wrong type for
    // "effects". Numbers are clamped, so 1.7 becomes 1.
    if (auto it = v.find("air_absorption"); it != v.end() && it->is_number())
      preset.air_absorption = clamp_unit(it->get<double>());
    if (auto it = v.find("occlusion"); it != v.end() && it->is_number())
      preset.occlusion = clamp_unit(it->get<double>());
    if (auto it = v.find("effects"); it != v.end()) {
      if (!it->is_array()) return err("Error: effect preset '" + path + "' field 'effects' must be an array");
      list = &*it;
    }
  } else {
    return err("Error: effect preset '" + path + "' must be an object or array");
  }
  Result<std::vector<Command>> entries = read_entries(path, *list);
  if (!entries) return err(entries.error());
  preset.entries = std::move(entries.value());
  return preset;
}

}  // namespace velmora

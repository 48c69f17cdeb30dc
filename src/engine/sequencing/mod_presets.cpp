/*
 * Looks up an LFO preset by name and reads its JSON file into an LfoPreset, stopping at the first
 * failure with an error reply that is already complete.
 */
#include "engine/sequencing/mod_presets.hpp"

#include "base/file_text.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

std::optional<std::string> find_mod_preset(const std::string& name) {
  // An existing entry wins over the preset folders: with "wobble" present in the working
  // directory, mod_presets/wobble.json is not looked at.
  if (path_exists(name)) return name;
  if (name.find('/') != std::string::npos) return std::nullopt;
  for (const char* folder : {"mod_presets/", "automation_presets/", "lfo_presets/"}) {
    std::string path = std::string(folder) + name + ".json";
    if (path_exists(path)) return path;
  }
  return std::nullopt;
}

Result<LfoPreset> load_lfo_preset(const std::string& name) {
  const auto path = find_mod_preset(name);
  if (!path) return err("Error: LFO preset '" + name + "' not found");
  auto text = read_whole_text(*path);
  if (!text) return err("Error reading LFO preset '" + *path + "': " + text.error());
  auto value = parse_json(text.value());
  if (!value) return err("Error parsing LFO preset '" + *path + "': " + value.error());
  const nlohmann::json& v = value.value();
  if (!v.is_object()) return err("Error: LFO preset '" + *path + "' must be a JSON object");
  LfoPreset p;
  if (auto it = v.find("shape"); it != v.end() && it->is_string()) p.shape = it->get<std::string>();
  auto number = [&](const char* key, float& out) {
    // Integers count as numbers, so "speed": 2 gives 2.0, while "speed": "2" is text and leaves
    // 0.5.
    if (auto it = v.find(key); it != v.end() && it->is_number()) out = static_cast<float>(it->get<double>());
  };
  number("speed", p.speed);
  number("min", p.min);
  number("max", p.max);
  return p;
}

}  // namespace velmora

#pragma once
// Modulation preset files (LFO and automation presets), found by name.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmora {

// The content of an LFO preset file.
struct LfoPreset {
  std::string shape = "sine";
  float speed = 0.5f;
  float min = -1.0f;
  float max = 1.0f;
};

// The path of a preset: the name itself when the file system has an entry
// of that name; else, for a name without '/', the first existing of
// "mod_presets/{}.json", "automation_presets/{}.json", "lfo_presets/{}.json".
std::optional<std::string> find_mod_preset(const std::string& name);

// The preset named `name`, or the whole error reply ("Error: LFO preset '{}'
// not found", "Error reading LFO preset '{}': {}", "Error parsing LFO preset
// '{}': {}", "Error: LFO preset '{}' must be a JSON object"). Members that
// are missing or of the wrong kind keep their defaults.
Result<LfoPreset> load_lfo_preset(const std::string& name);

}  // namespace velmora

#pragma once
// Effect preset files: JSON naming a list of effects (each entry a whole
// command) and some spatial settings. Reading only; effects/effect_presets
// applies them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/protocol/command.hpp"

namespace velmora {

// A preset file as read: the entries in file order and the spatial settings
// of the object form (already clamped; an unset mode is absent).
struct EffectPreset {
  std::string path;
  std::vector<Command> entries;
  std::optional<std::uint8_t> spatial_mode;
  std::optional<float> air_absorption;
  std::optional<float> occlusion;
};

// The file a preset name stands for: the name itself when it exists; for a
// name without '/', the first of effect_presets/{}.json, effects/{}.json and
// presets/{}.json that exists (relative to the working directory).
std::optional<std::string> find_effect_preset(const std::string& name);

// The preset in `text`, read from `path` (which the error texts name); every
// entry is read before anything is applied, range texts drawn anew.
Result<EffectPreset> parse_effect_preset(const std::string& path, std::string_view text);

// Finds, reads and parses the whole preset. Blocking (file I/O).
Result<EffectPreset> read_effect_preset(const std::string& name);

}  // namespace velmora

#pragma once
// Preset files: a snapshot of the bus layout (buses with gain, effect chain
// and parent) and of the routing of tracks to buses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/protocol/effect_template.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

struct PresetRoute {
  std::string track;
  std::string bus;
  bool operator==(const PresetRoute&) const = default;
};

struct PresetBus {
  std::string name;
  float gain = 1.0f;
  std::vector<BusEffectTemplate> effects;
  std::optional<std::string> parent;
};

struct Preset {
  std::vector<PresetBus> buses;
  std::vector<PresetRoute> routes;
};

// The whole text of a preset file.
Result<Preset> parse_preset(std::string_view text);

// The list readers, at the position of the JSON array.
Result<std::vector<PresetBus>> read_preset_bus(JsonReader& r);
Result<std::vector<BusEffectTemplate>> read_bus_effect_template(JsonReader& r);
Result<std::vector<PresetRoute>> read_preset_route(JsonReader& r);

}  // namespace velmora

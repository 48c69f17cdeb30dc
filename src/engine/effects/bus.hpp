#pragma once
// Buses, effect templates, occlusion zones and sidechain levels.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/command/command.hpp"

namespace velmora {

struct BusEffectTemplate {
  std::string kind;
  Command params;
};

struct Bus {
  float gain = 1.0f;
  std::vector<BusEffectTemplate> effects;
  std::optional<std::string> parent;
};

struct OcclusionZone {
  std::string name;
};

// Level of a sidechain bus, written by senders, read by duckers.
using SidechainLevel = std::shared_ptr<std::atomic<float>>;

}  // namespace velmora

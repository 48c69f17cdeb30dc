#pragma once
// Ducking by a sidechain level, and the sends that feed such levels.
#include <string>

#include "engine/tracks/track_context.hpp"

namespace velmora {

struct DuckRequest {
  std::string bus;
  float threshold = 0.1f;
  float ratio = 2.0f;
  float attack_ms = 25.0f;
  float release_ms = 150.0f;
  float max_reduction = 0.25f;
};

// A threshold, attack, release or maximum reduction that is not a finite
// number is refused before anything is made; a NaN ratio counts as 0.
std::string cmd_duck(const std::string& name, const DuckRequest& request, TrackContext& engine);
std::string cmd_duck_off(const std::string& name, TrackContext& engine);
std::string cmd_sidechain_send(const std::string& name, const std::string& bus, TrackContext& engine);

}  // namespace velmora

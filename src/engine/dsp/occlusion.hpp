#pragma once
// Positions and occlusion zones: boxes in the world frame that occlude and
// absorb the sound of sources inside them or heard from inside them.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/cells.hpp"

namespace velmora {

using Vec3 = std::array<float, 3>;

struct OcclusionZone {
  std::string name;
  Vec3 min{0, 0, 0};
  Vec3 max{0, 0, 0};
  float occlusion = 0.0f;  // 0..1
  float air = 0.0f;        // 0..1

  bool contains(const Vec3& p) const {
    return min[0] <= p[0] && p[0] <= max[0] && min[1] <= p[1] && p[1] <= max[1] && min[2] <= p[2] && p[2] <= max[2];
  }
};

// The engine's zones in insertion order, published whole on every change.
using OcclusionZoneList = std::vector<OcclusionZone>;
using OcclusionZonesCell = SnapshotCell<OcclusionZoneList>;

// Publishes `zones` (an empty list reads as none).
inline void publish_occlusion_zones(Snapshot<OcclusionZoneList>& cell, OcclusionZoneList zones) {
  if (zones.empty())
    cell.clear();
  else
    cell.publish(std::make_unique<OcclusionZoneList>(std::move(zones)));
}

}  // namespace velmora

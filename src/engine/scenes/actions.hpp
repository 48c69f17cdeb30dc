#pragma once
// The scene, object, script and preset actions.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/scenes/scene_types.hpp"

namespace velmora {

struct ScenesActionContext {
  TrackContextHandle engine;
  ScenesState& scenes;
};

std::span<const ActionRow<ScenesActionContext>> scenes_action_rows();

}  // namespace velmora

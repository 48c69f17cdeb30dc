#pragma once
// The effects actions: track and master effects, HRTF profiles and the VST3
// parameters.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct EffectsActionContext {
  TrackContext& tracks;
  TrackContextHandle engine;  // kept alive while effects build
};

std::span<const ActionRow<EffectsActionContext>> effects_action_rows();

}  // namespace velmora

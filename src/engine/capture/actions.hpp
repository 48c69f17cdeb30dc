#pragma once
// The capture actions: the output tap.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct CaptureActionContext {
  TrackContext& tracks;
};

std::span<const ActionRow<CaptureActionContext>> capture_action_rows();

}  // namespace velmora

#pragma once
// The capture actions: the recordings, the output taps, the offline render,
// the analysis commands and the gain manifests.
#include <span>

#include "engine/capture/capture_types.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/protocol/action_row.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct CaptureActionContext {
  TrackContext& tracks;
  LoadContextHandle load;  // keeps the engine alive while files load
  CaptureState& capture;
};

std::span<const ActionRow<CaptureActionContext>> capture_action_rows();

}  // namespace velmora

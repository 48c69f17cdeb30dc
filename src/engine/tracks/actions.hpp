#pragma once
// The track floor's own action: a VWAV track's metadata.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct TracksActionContext {
  TrackContext& tracks;
};

std::span<const ActionRow<TracksActionContext>> tracks_action_rows();

}  // namespace velmora

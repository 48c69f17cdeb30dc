#pragma once
// The sequencing actions: the transport, track lists and layers, music,
// rapid fire.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/sequencing/rapid_grid.hpp"
#include "engine/sequencing/transport.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct SequencingActionContext {
  TransportState& transport;
  TrackContextHandle tracks;  // keeps the engine alive for starts and waiting tasks
  RapidState& rapid;
};

std::span<const ActionRow<SequencingActionContext>> sequencing_action_rows();

}  // namespace velmora

#pragma once
// The sequencing actions: the transport, track lists and layers, music.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/sequencing/transport.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct SequencingActionContext {
  TransportState& transport;
  TrackContextHandle tracks;  // keeps the engine alive for starts and waiting tasks
};

std::span<const ActionRow<SequencingActionContext>> sequencing_action_rows();

}  // namespace velmora

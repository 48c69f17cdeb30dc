#pragma once
// The sequencing actions: the transport.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/sequencing/transport.hpp"

namespace velmora {

struct SequencingActionContext {
  TransportState& transport;
};

std::span<const ActionRow<SequencingActionContext>> sequencing_action_rows();

}  // namespace velmora

#pragma once
// The bus actions: gain, routing, bus effects, parents, the bus tap and the
// occlusion zones.
#include <span>

#include "engine/protocol/action_row.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct BusesActionContext {
  TrackContextHandle engine;  // kept alive across rebuilds, file reads and renders
};

std::span<const ActionRow<BusesActionContext>> buses_action_rows();

}  // namespace velmora

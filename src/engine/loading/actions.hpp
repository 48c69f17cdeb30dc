#pragma once
// The loading actions: banks, the caches and VWAV file reports.
#include <span>

#include "engine/loading/loading_state.hpp"
#include "engine/protocol/action_row.hpp"

namespace velmora {

struct LoadingActionContext {
  LoadContextHandle load;  // keeps the engine alive for cache work
};

std::span<const ActionRow<LoadingActionContext>> loading_action_rows();

}  // namespace velmora

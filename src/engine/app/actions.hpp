#pragma once
// The app's own actions: the log switches.
#include <span>

#include "base/cell.hpp"
#include "base/log_sink.hpp"
#include "engine/protocol/action_row.hpp"

namespace velmora {

struct AppActionContext {
  LogSink& log;
  RwCell<bool>& vwav_debug;
};

std::span<const ActionRow<AppActionContext>> app_action_rows();

}  // namespace velmora

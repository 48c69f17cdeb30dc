#pragma once
// Capture-side engine state: the running recordings.
#include <map>
#include <memory>
#include <string>

#include "base/cell.hpp"

namespace velmora {

struct InputSession {
  std::string name;
};

// The running recordings.
struct CaptureState {
  RwCell<std::map<std::string, std::shared_ptr<InputSession>>> input_sessions;
};

}  // namespace velmora

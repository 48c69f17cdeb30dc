#pragma once
// Interim output cells (replaced by the playback layer).
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/cell.hpp"
#include "engine/core/result.hpp"

namespace velmora {

struct OpenedOutput {
  std::optional<std::string> device;
};

struct OutputCells {
  RwCell<std::optional<std::string>> output_device;
  void install(OpenedOutput o) { output_device.set(o.device); }
};

Result<OpenedOutput> open_default_output();

}  // namespace velmora

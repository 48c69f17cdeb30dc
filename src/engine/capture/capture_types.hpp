#pragma once
// Capture-side engine state: running recordings and the applied gain manifest.
#include <map>
#include <memory>
#include <string>

namespace velmora {

struct InputSession {
  std::string name;
};

// file -> gain in dB
using GainManifestMap = std::map<std::string, double>;

}  // namespace velmora

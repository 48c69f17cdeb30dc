#pragma once
// Capture-side engine state: running recordings and the applied gain manifest.
#include <map>
#include <memory>
#include <string>

namespace velmora {

struct InputSession {
  std::string name;
};

// The applied gain manifest: source text -> gain in dB, replaced whole by
// apply_gain_manifest and read by every file track start.
using GainManifestMap = std::map<std::string, float>;

}  // namespace velmora

#pragma once
// Gain manifest entries as read from a manifest file: one JSON array of
// {"file", "gain_db", "peak_db", "rms_db", "lufs"} objects (or five-element
// arrays in that order).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/json_reader.hpp"
#include "base/result.hpp"

namespace velmora {

struct GainManifestEntry {
  std::string file;
  float gain_db = 0.0f;
  float peak_db = 0.0f;
  float rms_db = 0.0f;
  std::optional<float> lufs;
  bool operator==(const GainManifestEntry&) const = default;
};

Result<GainManifestEntry> read_gain_manifest_entry(JsonReader& r);

// The whole text of a manifest file.
Result<std::vector<GainManifestEntry>> parse_gain_manifest(std::string_view text);

}  // namespace velmora

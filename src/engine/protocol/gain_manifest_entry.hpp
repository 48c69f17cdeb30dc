#pragma once
// Gain manifest entries as read from a manifest file: one JSON array of
// {"file", "gain_db", "peak_db", "rms_db", "lufs"} objects (or five-element
// arrays in that order). The levels are numbers or null (a silent file has
// no finite level, and the manifest writer puts null for it); every key but
// "lufs" must be given.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

struct GainManifestEntry {
  std::string file;
  std::optional<float> gain_db;  // null: no gain, the entry is not applied
  std::optional<float> peak_db;
  std::optional<float> rms_db;
  std::optional<float> lufs;
  bool operator==(const GainManifestEntry&) const = default;
};

Result<GainManifestEntry> read_gain_manifest_entry(JsonReader& r);

// The whole text of a manifest file.
Result<std::vector<GainManifestEntry>> parse_gain_manifest(std::string_view text);

}  // namespace velmora

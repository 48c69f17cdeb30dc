#pragma once
// The JSON metadata block of a VWAV file: eleven optional fields, read from a
// JSON value (object by key or array by position) and written back as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmora {

struct VwavMetadata {
  std::optional<std::uint64_t> loop_start;
  std::optional<std::uint64_t> loop_end;
  std::optional<float> loop_xfade_ms;
  std::optional<float> gain_db;
  std::optional<float> lufs;
  std::optional<float> bpm;
  std::optional<std::string> key;
  std::optional<std::string> bus;
  std::optional<std::string> preset;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> content_sha256;

  bool operator==(const VwavMetadata&) const = default;
};

// Field names in declared order (the order of the JSON output and of the
// array form).
inline constexpr std::string_view kVwavMetadataKeys[] = {"loop_start", "loop_end", "loop_xfade_ms", "gain_db",
                                                         "lufs",       "bpm",      "key",           "bus",
                                                         "preset",     "tags",     "content_sha256"};
inline constexpr std::size_t kVwavMetadataFieldCount = std::size(kVwavMetadataKeys);

// Arrays and objects may nest this deep (the JSON text reader's bound); one
// level more is refused.
inline constexpr int kVwavMetadataMaxDepth = 127;

// Reads a parsed JSON value. Unknown object keys are skipped; null or missing
// leaves a field absent; an array must hold exactly eleven elements.
Result<VwavMetadata> vwav_metadata_from_json(const nlohmann::json& value);

// Reads the metadata bytes of a file (UTF-8 JSON text).
Result<VwavMetadata> parse_vwav_metadata(std::string_view bytes);

// Pretty form: one key per line, two-space indent, absent and non-finite
// values as null, floats in their shortest round-trip form.
Result<std::string> vwav_metadata_to_json(const VwavMetadata& meta);
// The same keys and values with no blanks or line breaks.
std::string vwav_metadata_to_compact_json(const VwavMetadata& meta);

}  // namespace velmora

#pragma once
// Occlusion zone files: one zone object or an array of them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/dsp/occlusion.hpp"

namespace velmora {

// A corner: an array of at least three numbers (x, y, z); `label` is "min"
// or "max" in the error texts.
Result<Vec3> parse_zone_corner(const nlohmann::json& value, const std::string& label);

// One zone object; errors carry no "Error" prefix.
Result<OcclusionZone> parse_occlusion_zone(const nlohmann::json& value);

// Every zone of a file's text, or the reply that refuses it; `path` names the
// file in the replies.
Result<std::vector<OcclusionZone>> parse_zone_text(const std::string& path, std::string_view text);

// The same for the file at `path` (which must exist). Blocking (file I/O).
Result<std::vector<OcclusionZone>> read_zone_file(const std::string& path);

// The file a zone request names: `file` when given; else the first of
// zones/{}.json, occlusion/{}.json and {}.json that exists; else the name.
std::string zone_file_path(const std::optional<std::string>& name, const std::optional<std::string>& file);

// The list with `zones` loaded: each first removes every zone of its name,
// then goes to the end.
OcclusionZoneList merge_zones(const OcclusionZoneList* current, const std::vector<OcclusionZone>& zones);

}  // namespace velmora

/*
 * Turns a zone name or file into parsed occlusion zones and merges them into an existing list. A
 * path is chosen first, then the text is read, parsed as JSON and checked entry by entry; the
 * first failure travels back as the result's error text. The functions keep no state, and merging
 * returns a new list without touching the current one.
 */
#include "engine/buses/zone_file.hpp"

#include <algorithm>
#include <utility>

#include "base/file_text.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

namespace {

float clamp_unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The number a zone field holds, narrowed to 32 bits, or `fallback`.
float number_or(const nlohmann::json& object, const char* key, float fallback) {
  // A value of the wrong type counts as absent, so "air": "high" gives the fallback and no error.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return narrow_to_f32(it->get<double>());
}

Result<Vec3> corner_of(const nlohmann::json& object, const char* key, const char* alias, const std::string& label) {
  auto it = object.find(key);
  // The alias is tried only when the main key is absent. A malformed "min" is an error even if a
  // good "min_corner" stands beside it.
  if (it == object.end()) it = object.find(alias);
  if (it == object.end()) return err("zone missing '" + label + "'");
  return parse_zone_corner(*it, label);
}

}  // namespace

Result<Vec3> parse_zone_corner(const nlohmann::json& value, const std::string& label) {
  if (!value.is_array()) return err("zone " + label + " must be an array");
  if (value.size() < 3) return err("zone " + label + " must have at least 3 numbers (x,y,z)");
  Vec3 out{};
  // Only the first three elements are read: [1, 2, 3, 9] gives (1, 2, 3).
  for (std::size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number()) return err("zone " + label + " index " + std::to_string(i) + " must be number");
    out[i] = narrow_to_f32(value[i].get<double>());
  }
  return out;
}

Result<OcclusionZone> parse_occlusion_zone(const nlohmann::json& value) {
  if (!value.is_object()) return err("zone entry must be an object");
  OcclusionZone z;
  auto name = value.find("name");
  z.name = name != value.end() && name->is_string() ? name->get<std::string>() : "zone";
  Result<Vec3> lo = corner_of(value, "min", "min_corner", "min");
  if (!lo) return err(lo.error());
  Result<Vec3> hi = corner_of(value, "max", "max_corner", "max");
  if (!hi) return err(hi.error());
  z.min = lo.value();
  z.max = hi.value();
  // Unlike the corners, these two fields are optional. Numbers out of range are clamped, not
  // refused: 1.7 becomes 1 and -0.2 becomes 0.
  z.occlusion = clamp_unit(number_or(value, "occlusion", 0.5f));
  z.air = clamp_unit(number_or(value, "air", 0.2f));
  return z;
}

std::string zone_file_path(const std::optional<std::string>& name, const std::optional<std::string>& file) {
  // An explicit file wins over the name and is returned unchecked; read_zone_file reports it if it
  // does not exist.
  if (file) return *file;
  const std::string n = name.value_or("");
  // The first existing file wins. For "hall" the order is zones/hall.json, occlusion/hall.json,
  // hall.json, and failing those the bare "hall" is returned as the path.
  for (const char* pattern : {"zones/", "occlusion/", ""}) {
    std::string p = std::string(pattern) + n + ".json";
    if (path_exists(p)) return p;
  }
  return n;
}

Result<std::vector<OcclusionZone>> read_zone_file(const std::string& path) {
  if (!path_exists(path)) return err("Error: occlusion zone file '" + path + "' not found");
  Result<std::string> text = read_whole_text(path);
  if (!text) return err("Error reading occlusion zones '" + path + "': " + text.error());
  return parse_zone_text(path, text.value());
}

Result<std::vector<OcclusionZone>> parse_zone_text(const std::string& path, std::string_view text) {
  Result<nlohmann::json> doc = parse_json(text);
  if (!doc) return err("Error parsing occlusion zones '" + path + "': " + doc.error());
  std::vector<OcclusionZone> zones;
  const nlohmann::json& v = doc.value();
  if (v.is_array()) {
    zones.reserve(v.size());
    for (const nlohmann::json& e : v) {
      Result<OcclusionZone> z = parse_occlusion_zone(e);
      // One bad entry rejects the whole file, so a caller never gets part of the zones.
      if (!z) return err(z.error());
      zones.push_back(std::move(z.value()));
    }
  } else {
    // A single object counts as a list of one. Other JSON values also come this way and are
    // refused as not being an object.
    Result<OcclusionZone> z = parse_occlusion_zone(v);
    if (!z) return err(z.error());
    zones.push_back(std::move(z.value()));
  }
  return zones;
}

OcclusionZoneList merge_zones(const OcclusionZoneList* current, const std::vector<OcclusionZone>& zones) {
  OcclusionZoneList out;
  if (current) out = *current;
  for (const OcclusionZone& z : zones) {
    // Names are unique among merged zones: a later zone replaces the earlier one and moves to the
    // end. Merging a, then b, into a list holding a and c gives c, a, b. Entries without a name
    // all carry "zone", so of several only the last stays.
    std::erase_if(out, [&](const OcclusionZone& old) { return old.name == z.name; });
    out.push_back(z);
  }
  return out;
}

}  // namespace velmora

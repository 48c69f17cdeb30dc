/*
 * Converts the metadata between JSON text and VwavMetadata, in both directions. Reading goes from
 * text through parse_json and a depth check to read_field, and takes either an object keyed by
 * name or an array in the declared order. Writing has scalar_texts render the fields one by one;
 * the indented or the compact writer then fills in the tags and joins the texts with their keys.
 * The case numbers in read_field, the push order in scalar_texts, slot 9 for the tags and
 * kVwavMetadataKeys must agree, so adding or moving a field means changing them together.
 */
#include "vwav/metadata.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora {

// The project's JSON text reader (engine/command/json_reader.hpp).
Result<nlohmann::json> parse_json(std::string_view text);

namespace {

using nlohmann::json;

// Depth of nested arrays and objects; a scalar counts 0. Stops counting once
// past the limit so a hostile value costs no more than the limit.
bool depth_within(const json& v, int depth_left) {
  if (!v.is_structured()) return true;
  // A container met with no depth left fails even when it is empty: with a limit of 1, [1] passes
  // and [[]] does not.
  if (depth_left == 0) return false;
  for (const auto& child : v) {
    if (!depth_within(child, depth_left - 1)) return false;
  }
  return true;
}

// Null succeeds and leaves out unset, so a null field reads the same as a missing one. A float
// such as 5.0 is refused, even though its value is whole.
Result<Unit> read_u64(const json& v, std::string_view key, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return Unit{};
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return Unit{};
  }
  // Reached by values held as signed integers, as when a json value is built from an int in code.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return Unit{};
  }
  return err(std::string(key) + ": expected an unsigned integer");
}

Result<Unit> read_f32(const json& v, std::string_view key, std::optional<float>& out) {
  if (v.is_null()) return Unit{};
  // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
  // one of 2^63 or more would turn negative when read as int64.
  if (v.is_number_unsigned()) {
    out = static_cast<float>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<float>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out = static_cast<float>(v.get<double>());
  } else {
    return err(std::string(key) + ": expected a number");
  }
  return Unit{};
}

Result<Unit> read_text(const json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return Unit{};
  if (!v.is_string()) return err(std::string(key) + ": expected a string");
  out = v.get<std::string>();
  return Unit{};
}

// The list is built aside and moved into out only when every element is a string, so a failed read
// leaves out untouched. An empty array gives a present but empty list, which the writers keep
// apart from null.
Result<Unit> read_tags(const json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return Unit{};
  if (!v.is_array()) return err("tags: expected an array of strings");
  std::vector<std::string> tags;
  tags.reserve(v.size());
  for (const auto& t : v) {
    if (!t.is_string()) return err("tags: expected an array of strings");
    tags.push_back(t.get<std::string>());
  }
  out = std::move(tags);
  return Unit{};
}

// Field i of the declared order.
Result<Unit> read_field(std::size_t i, const json& v, VwavMetadata& m) {
  // Array input passes its position here directly, so these numbers are part of the accepted
  // format.
  switch (i) {
    case 0: return read_u64(v, "loop_start", m.loop_start);
    case 1: return read_u64(v, "loop_end", m.loop_end);
    case 2: return read_f32(v, "loop_xfade_ms", m.loop_xfade_ms);
    case 3: return read_f32(v, "gain_db", m.gain_db);
    case 4: return read_f32(v, "lufs", m.lufs);
    case 5: return read_f32(v, "bpm", m.bpm);
    case 6: return read_text(v, "key", m.key);
    case 7: return read_text(v, "bus", m.bus);
    case 8: return read_text(v, "preset", m.preset);
    case 9: return read_tags(v, m.tags);
    case 10: return read_text(v, "content_sha256", m.content_sha256);
  }
  return err("no such field");
}

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
    if (kVwavMetadataKeys[i] == key) return i;
  }
  return std::nullopt;
}

// The strict handler makes dump throw on text that is not valid UTF-8; the exception becomes an
// error result here. The false argument leaves non-ASCII characters unescaped.
Result<std::string> json_string(const std::string& s) {
  try {
    return json(s).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return err(e.what());
  }
}

// The JSON text of each field, "null" when absent.
Result<std::vector<std::string>> scalar_texts(const VwavMetadata& m) {
  std::vector<std::string> out;
  out.reserve(kVwavMetadataFieldCount);
  auto u64 = [&](const std::optional<std::uint64_t>& v) {
    out.push_back(v ? std::to_string(*v) : "null");
  };
  auto f32 = [&](const std::optional<float>& v) {
    // JSON has no NaN or infinity, so such a value is written as null and reads back as unset.
    out.push_back(v && std::isfinite(*v) ? vwav_float_text(*v) : "null");
  };
  auto text = [&](const std::optional<std::string>& v) -> Result<Unit> {
    if (!v) {
      out.push_back("null");
      return Unit{};
    }
    auto s = json_string(*v);
    if (!s) return err(s.error());
    out.push_back(std::move(*s));
    return Unit{};
  };
  u64(m.loop_start);
  u64(m.loop_end);
  f32(m.loop_xfade_ms);
  f32(m.gain_db);
  f32(m.lufs);
  f32(m.bpm);
  for (const auto* t : {&m.key, &m.bus, &m.preset}) {
    if (auto r = text(*t); !r) return err(r.error());
  }
  // The empty entry keeps content_sha256 at index 10; both writers overwrite it.
  out.push_back("");  // tags, written by the caller
  if (auto r = text(m.content_sha256); !r) return err(r.error());
  return out;
}

}  // namespace

// to_chars gives the shortest digits that read back as the same float. Whole numbers get a ".0",
// so 3 becomes "3.0", while "1e+20" already has an exponent and stays as it is.
std::string vwav_float_text(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

Result<VwavMetadata> vwav_metadata_from_json(const json& value) {
  // Checked before the keys are looked at, so a value nested too deeply is refused even under a
  // key that would be skipped.
  if (!depth_within(value, kVwavMetadataMaxDepth)) return err("metadata nested too deeply");
  VwavMetadata m;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto idx = field_index(it.key());
      // Unknown keys are ignored rather than refused; array input has no such leniency and must
      // have the exact length.
      if (!idx) continue;
      if (auto r = read_field(*idx, it.value(), m); !r) return err(r.error());
    }
    return m;
  }
  if (value.is_array()) {
    if (value.size() != kVwavMetadataFieldCount) {
      return err("metadata array must hold " + std::to_string(kVwavMetadataFieldCount) + " elements, found " +
                 std::to_string(value.size()));
    }
    for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
      if (auto r = read_field(i, value[i], m); !r) return err(r.error());
    }
    return m;
  }
  return err("metadata must be a JSON object or array");
}

Result<VwavMetadata> parse_vwav_metadata(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value) return err(value.error());
  return vwav_metadata_from_json(*value);
}

Result<std::string> vwav_metadata_to_json(const VwavMetadata& m) {
  auto texts = scalar_texts(m);
  if (!texts) return err(texts.error());
  std::string tags;
  if (!m.tags) {
    tags = "null";
  } else if (m.tags->empty()) {
    tags = "[]";
  } else {
    tags = "[\n";
    for (std::size_t i = 0; i < m.tags->size(); ++i) {
      auto s = json_string((*m.tags)[i]);
      if (!s) return err(s.error());
      // Every tag but the last is followed by a comma, since JSON allows no trailing one.
      tags += "    " + *s + (i + 1 < m.tags->size() ? ",\n" : "\n");
    }
    tags += "  ]";
  }
  (*texts)[9] = tags;
  std::string out = "{\n";
  for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
    out += "  \"";
    out += kVwavMetadataKeys[i];
    out += "\": ";
    out += (*texts)[i];
    out += i + 1 < kVwavMetadataFieldCount ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

// There is no error result here: a string that is not valid UTF-8 makes the whole text "none",
// which is not JSON, so a caller must not count on being able to parse it.
std::string vwav_metadata_to_compact_json(const VwavMetadata& m) {
  auto texts = scalar_texts(m);
  if (!texts) return "none";
  std::string tags;
  if (!m.tags) {
    tags = "null";
  } else {
    tags = "[";
    // An empty list skips the loop and comes out as "[]", so it needs no case of its own.
    for (std::size_t i = 0; i < m.tags->size(); ++i) {
      auto s = json_string((*m.tags)[i]);
      if (!s) return "none";
      tags += *s + (i + 1 < m.tags->size() ? "," : "");
    }
    tags += "]";
  }
  (*texts)[9] = tags;
  std::string out = "{";
  for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
    out += "\"";
    out += kVwavMetadataKeys[i];
    out += "\":";
    out += (*texts)[i];
    if (i + 1 < kVwavMetadataFieldCount) out += ",";
  }
  out += "}";
  return out;
}

}  // namespace velmora

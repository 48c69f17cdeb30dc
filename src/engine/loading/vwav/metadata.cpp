/*
 * Converts VWAV metadata between JSON and VwavMetadata. Both readers, one for a parsed value and
 * one for raw text, reduce each entry to a position in kVwavMetadataKeys and pass it to
 * read_field; the first error ends the read and the partly filled struct is dropped. Both writers
 * take their field texts from scalar_texts, add the tags text at position 9, then join texts and
 * keys by position. The key table, the cases of read_field and the push order in scalar_texts must
 * therefore change together.
 */
#include "engine/loading/vwav/metadata.hpp"

#include <cmath>
#include <limits>

#include "base/float_text.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/value_readers.hpp"

namespace velmora {

namespace {

using nlohmann::json;

// Depth of nested arrays and objects; a scalar counts 0. Stops counting once
// past the limit so a hostile value costs no more than the limit.
bool depth_within(const json& v, int depth_left) {
  // Each array or object entered uses up one level, even an empty one. With depth_left 1, [5]
  // passes, while [[5]] and [[]] fail because the inner array is met at 0.
  if (!v.is_structured()) return true;
  if (depth_left == 0) return false;
  for (const auto& child : v) {
    if (!depth_within(child, depth_left - 1)) return false;
  }
  return true;
}

// Copies an error through and leaves the field untouched; on success an empty optional overwrites
// whatever the field held.
template <class T>
Result<Unit> store(Result<std::optional<T>> r, std::optional<T>& out) {
  if (!r) return err(r.error());
  out = std::move(*r);
  return Unit{};
}

// Field i of the declared order.
Result<Unit> read_field(std::size_t i, json&& v, VwavMetadata& m) {
  // The case numbers are positions in kVwavMetadataKeys, which is what lets the array form and the
  // object form share this switch.
  switch (i) {
    case 0: return store(value_opt_u64(std::move(v)), m.loop_start);
    case 1: return store(value_opt_u64(std::move(v)), m.loop_end);
    case 2: return store(value_opt_f32(std::move(v)), m.loop_xfade_ms);
    case 3: return store(value_opt_f32(std::move(v)), m.gain_db);
    case 4: return store(value_opt_f32(std::move(v)), m.lufs);
    case 5: return store(value_opt_f32(std::move(v)), m.bpm);
    case 6: return store(value_opt_string(std::move(v)), m.key);
    case 7: return store(value_opt_string(std::move(v)), m.bus);
    case 8: return store(value_opt_string(std::move(v)), m.preset);
    case 9: return store(value_opt_string_list(std::move(v)), m.tags);
    case 10: return store(value_opt_string(std::move(v)), m.content_sha256);
  }
  // Both callers pass indices below kVwavMetadataFieldCount, so this is met only if a key is added
  // without a case.
  return err("no such field");
}

// Keys must match byte for byte: "BPM" is an unknown key, which the callers skip instead of
// refusing.
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
    if (kVwavMetadataKeys[i] == key) return i;
  }
  return std::nullopt;
}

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
  auto u64 = [&](const std::optional<std::uint64_t>& v) { out.push_back(v ? std::to_string(*v) : "null"); };
  // JSON has no spelling for NaN or infinity, so such a value is written as null and reads back as
  // absent.
  auto f32 = [&](const std::optional<float>& v) {
    out.push_back(v && std::isfinite(*v) ? compact_float_text(*v) : "null");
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
  // The placeholder keeps content_sha256 at index 10; without it the hash would be printed under
  // the tags key.
  out.push_back("");  // tags, written by the caller
  if (auto r = text(m.content_sha256); !r) return err(r.error());
  return out;
}

}  // namespace

// The depth check covers the whole value first, so deep nesting is refused even under a key that
// would be skipped. Each child is copied because the input is const and read_field consumes its
// argument.
Result<VwavMetadata> vwav_metadata_from_json(const json& value) {
  if (!depth_within(value, kVwavMetadataMaxDepth)) return err("metadata nested too deeply");
  VwavMetadata m;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto idx = field_index(it.key());
      if (!idx) continue;
      if (auto r = read_field(*idx, json(it.value()), m); !r) return err(r.error());
    }
    return m;
  }
  if (value.is_array()) {
    if (value.size() != kVwavMetadataFieldCount) {
      return err("metadata array must hold " + std::to_string(kVwavMetadataFieldCount) + " elements, found " +
                 std::to_string(value.size()));
    }
    for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
      if (auto r = read_field(i, json(value[i]), m); !r) return err(r.error());
    }
    return m;
  }
  return err("metadata must be a JSON object or array");
}

Result<VwavMetadata> parse_vwav_metadata(std::string_view bytes) {
  // Read in one pass so that a key given twice is seen (a parsed value
  // keeps only its last occurrence).
  JsonReader r(bytes);
  VwavMetadata m;
  const int c = r.skip_ws();
  if (c == '{') {
    if (auto d = r.enter(); !d) return err(d.error());
    r.eat();
    bool first = true;
    // Marks keys rather than filled fields, so {"bpm":null,"bpm":120} is refused although the
    // first value left the field absent. Unknown keys are not tracked and may repeat.
    bool seen[kVwavMetadataFieldCount] = {};
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return err(more.error());
      if (!*more) break;
      if (auto colon = r.object_colon(); !colon) return err(colon.error());
      const auto idx = field_index(key);
      if (!idx) {
        // The value still has to be consumed to bring the reader to the next key, and an error
        // inside it fails the whole read.
        if (auto sk = r.skip_value(); !sk) return err(sk.error());
        key.clear();
        continue;
      }
      if (seen[*idx]) return err(r.with_position(duplicate_field_text(key), r.index()));
      seen[*idx] = true;
      auto v = r.parse_value();
      if (!v) return err(v.error());
      if (auto f = read_field(*idx, std::move(*v), m); !f) return err(f.error());
      key.clear();
    }
    if (auto e = r.end_map(); !e) return err(e.error());
    r.leave();
  } else if (c == '[') {
    if (auto d = r.enter(); !d) return err(d.error());
    r.eat();
    bool first = true;
    for (std::size_t i = 0; i < kVwavMetadataFieldCount; ++i) {
      auto more = r.next_element(first);
      if (!more) return err(more.error());
      // Here i equals the number of elements already read: [1,2] stops at i = 2 and reports a
      // length of 2. The "11" in the text is a literal and must follow kVwavMetadataFieldCount.
      if (!*more) return err(r.with_position(invalid_length_text(i, "11 elements"), r.index()));
      auto v = r.parse_value();
      if (!v) return err(v.error());
      if (auto f = read_field(i, std::move(*v), m); !f) return err(f.error());
    }
    if (auto e = r.end_seq(); !e) return err(e.error());
    r.leave();
  } else {
    return err(r.invalid_type("a VWAV metadata object or array").text);
  }
  if (auto e = r.end(); !e) return err(e.error());
  return m;
}

// Fails only when a string cannot be written as JSON. Absent tags become null and an empty list
// becomes [], so the two stay distinct when read back.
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
      // Tags sit one level deeper than the keys, hence four spaces. The comma is left off the last
      // one, since JSON allows no trailing comma.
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

// Has no error result to return, so a string that cannot be written turns the whole output into
// "none", the same word decode_vwav logs for a file without metadata.
std::string vwav_metadata_to_compact_json(const VwavMetadata& m) {
  auto texts = scalar_texts(m);
  if (!texts) return "none";
  std::string tags;
  if (!m.tags) {
    tags = "null";
  } else {
    tags = "[";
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

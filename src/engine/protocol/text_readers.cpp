/*
 * Reads one field value at a time from JSON text, moving the shared `JsonReader` past what was
 * accepted. The optional readers first try the word null and then hand over to a plain reader,
 * while the unsigned ones go through a template that also checks the range. Both templates rely on
 * the null step leaving the reader at the first character of the value. Failures are reported
 * through the reader, so its position at that moment matters.
 */
#include "engine/protocol/text_readers.hpp"

#include <limits>

#include "engine/protocol/record_reader.hpp"

namespace velmora {

namespace {

// Takes an int because the reader gives -1 at the end of the text, which fails both tests. A
// leading '+' or '.' does not start a number either.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Parses any number first and judges it afterwards, which decides the kind of error. For `u8`, 255
// is accepted, 256 and -1 are an invalid value, and a number of kind `Float` is an invalid type
// even if it is whole.
template <class U>
Result<std::optional<U>> json_unsigned(JsonReader& r, std::string_view word) {
  using R = std::optional<U>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return R{};
  // A bare `peek` is enough: the null step has already skipped white space and ruled out the end
  // of the text.
  if (!starts_number(r.peek())) return r.invalid_type(word);
  auto n = r.parse_number();
  if (!n) return Err{n.error()};
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  switch (n->kind) {
    case JsonNumber::Unsigned:
      // Compared at 64 bits before the cast, which would otherwise wrap: 256 would become 0 as a
      // `u8`.
      if (n->u > max) return r.error(invalid_value_text(describe_number(*n), word));
      return R(static_cast<U>(n->u));
    case JsonNumber::Negative: return r.error(invalid_value_text(describe_number(*n), word));
    case JsonNumber::Float: break;
  }
  return r.error(invalid_type_text(describe_number(*n), word));
}

// Adds a null step in front of a plain reader. When the value is not null, the step has eaten
// nothing but white space, so `plain` still sees the whole value.
template <class T>
Result<std::optional<T>> optional_of(JsonReader& r, Result<T> (*plain)(JsonReader&)) {
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return std::optional<T>{};
  auto v = plain(r);
  if (!v) return Err{v.error()};
  return std::optional<T>(std::move(*v));
}

// One character picks the word and is eaten, so `parse_ident` is given just the rest of it.
Result<bool> json_bool(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c == 't') {
    r.eat();
    auto id = r.parse_ident("rue");
    if (!id) return Err{id.error()};
    return true;
  }
  if (c == 'f') {
    r.eat();
    auto id = r.parse_ident("alse");
    if (!id) return Err{id.error()};
    return false;
  }
  return r.invalid_type("a boolean");
}

Result<std::vector<std::string>> string_list(JsonReader& r) { return read_list_of<std::string>(r, json_string); }

Result<std::vector<nlohmann::json>> value_list(JsonReader& r) {
  std::vector<nlohmann::json> out;
  auto list = read_list(r, [&](JsonReader& j) -> Result<void> {
    auto v = j.parse_value();
    if (!v) return Err{v.error()};
    // Elements of any JSON kind are kept in text order; a null here is an element, not an absent
    // list.
    out.push_back(std::move(*v));
    return {};
  });
  if (!list) return Err{list.error()};
  return out;
}

Result<std::unordered_map<std::string, float>> f32_map(JsonReader& r) {
  std::unordered_map<std::string, float> out;
  auto map = read_map(r, [&](const std::string& key, JsonReader& j) -> Result<void> {
    auto f = json_f32(j);
    if (!f) return Err{f.error()};
    // A key given twice keeps its last number: a=1 followed by a=2 leaves 2.
    out.insert_or_assign(key, *f);
    return {};
  });
  if (!map) return Err{map.error()};
  return out;
}

}  // namespace

Result<bool> json_null_step(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  // Nothing has been eaten at this point, so the caller can read the value as another kind. Past
  // it the first letter commits: "nul" is an error, not a false.
  if (c != 'n') return false;
  r.eat();
  auto id = r.parse_ident("ull");
  if (!id) return Err{id.error()};
  return true;
}

Result<float> json_f32(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (!starts_number(c)) return r.invalid_type("f32");
  auto n = r.parse_number();
  if (!n) return Err{n.error()};
  switch (n->kind) {
    // The cast rounds integers above 2^24 that a float cannot hold: 16777217 becomes 16777216.
    case JsonNumber::Unsigned: return static_cast<float>(n->u);
    case JsonNumber::Negative: return static_cast<float>(n->i);
    case JsonNumber::Float: break;
  }
  // A plain cast of a double beyond the float range is undefined in C++, so doubles go through the
  // helper. 64-bit integers always fit that range and are cast directly.
  return narrow_to_f32(n->f);
}

Result<std::string> json_string(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c != '"') return r.invalid_type("a string");
  // The opening quote goes first; `parse_string` starts with the text after it.
  r.eat();
  std::string out;
  auto s = r.parse_string(out);
  if (!s) return Err{s.error()};
  return out;
}

Result<std::optional<float>> json_opt_f32(JsonReader& r) { return optional_of<float>(r, json_f32); }
Result<std::optional<std::string>> json_opt_string(JsonReader& r) { return optional_of<std::string>(r, json_string); }
Result<std::optional<bool>> json_opt_bool(JsonReader& r) { return optional_of<bool>(r, json_bool); }

Result<std::optional<std::uint8_t>> json_opt_u8(JsonReader& r) { return json_unsigned<std::uint8_t>(r, "u8"); }
Result<std::optional<std::uint16_t>> json_opt_u16(JsonReader& r) { return json_unsigned<std::uint16_t>(r, "u16"); }
Result<std::optional<std::uint32_t>> json_opt_u32(JsonReader& r) { return json_unsigned<std::uint32_t>(r, "u32"); }
Result<std::optional<std::uint64_t>> json_opt_u64(JsonReader& r) { return json_unsigned<std::uint64_t>(r, "u64"); }
Result<std::optional<std::size_t>> json_opt_usize(JsonReader& r) { return json_unsigned<std::size_t>(r, "usize"); }

Result<std::optional<std::vector<std::string>>> json_opt_string_list(JsonReader& r) {
  return optional_of<std::vector<std::string>>(r, string_list);
}

Result<std::optional<std::vector<nlohmann::json>>> json_opt_value_list(JsonReader& r) {
  return optional_of<std::vector<nlohmann::json>>(r, value_list);
}

Result<std::optional<std::unordered_map<std::string, float>>> json_opt_f32_map(JsonReader& r) {
  return optional_of<std::unordered_map<std::string, float>>(r, f32_map);
}

}  // namespace velmora

/*
 * Reads single field values from JSON text at the position of a shared `JsonReader`, including
 * lists and maps, which are walked here element by element. An optional reader begins with the
 * null step, which also skips white space, and then either calls a plain reader or looks at the
 * next character itself. Containers follow a fixed order: enter a level, eat the opening bracket,
 * loop over the elements, eat the closing bracket, leave the level. An error ends the read at once
 * and drops what was gathered.
 */
#include "engine/records/text_readers.hpp"

#include <limits>

namespace velmora {

namespace {

// The end of the text arrives as -1 and so counts as no number.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// The kind of the parsed number picks the message. For `u16`, 65535 is accepted, 65536 and -1 are
// an invalid value, and a `Float` is an invalid type.
template <class U>
Result<std::optional<U>> json_unsigned(JsonReader& r, std::string_view word) {
  using R = std::optional<U>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return R{};
  // Relies on the null step having skipped white space and reported the end of the text.
  if (!starts_number(r.peek())) return r.invalid_type(word);
  auto n = r.parse_number();
  if (!n) return Err{n.error()};
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  switch (n->kind) {
    case JsonNumber::Unsigned:
      // The limit is held as 64 bits so that no digits are lost before the test; cast first, 65536
      // would turn into 0 as a `u16`.
      if (n->u > max) return r.error(invalid_value_text(describe_number(*n), word));
      return R(static_cast<U>(n->u));
    case JsonNumber::Negative:
      return r.error(invalid_value_text(describe_number(*n), word));
    case JsonNumber::Float:
      break;
  }
  return r.error(invalid_type_text(describe_number(*n), word));
}

// Wraps a plain reader so that null becomes absent. `plain` is a bare function pointer, so a
// lambda with captures cannot be passed here.
template <class T>
Result<std::optional<T>> optional_of(JsonReader& r, Result<T> (*plain)(JsonReader&)) {
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return std::optional<T>{};
  auto v = plain(r);
  if (!v) return Err{v.error()};
  return std::optional<T>(std::move(*v));
}

// Chooses the word by its first letter, eats that letter and then matches the rest; a word such as
// "tru" fails and is not tried as anything else.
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

}  // namespace

Result<bool> json_null_step(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  // False means that only white space was passed and the value is still unread. After an 'n' there
  // is no way back: the rest must complete the word null.
  if (c != 'n') return false;
  r.eat();
  auto id = r.parse_ident("ull");
  if (!id) return Err{id.error()};
  return true;
}

// Integers of both signs are cast straight to float, with rounding where 24 bits of precision are
// not enough.
Result<float> json_f32(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (!starts_number(c)) return r.invalid_type("f32");
  auto n = r.parse_number();
  if (!n) return Err{n.error()};
  switch (n->kind) {
    case JsonNumber::Unsigned:
      return static_cast<float>(n->u);
    case JsonNumber::Negative:
      return static_cast<float>(n->i);
    case JsonNumber::Float:
      break;
  }
  // Goes through the helper because casting a double outside the float range is undefined in C++.
  return narrow_to_f32(n->f);
}

Result<std::string> json_string(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c != '"') return r.invalid_type("a string");
  // `parse_string` expects to start behind the opening quote.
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
  using R = std::optional<std::vector<std::string>>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return R{};
  if (r.peek() != '[') return r.invalid_type("a sequence");
  // `enter` can fail, so it is checked before the bracket is eaten. Its matching `leave` runs just
  // on the successful path; after an error the reader must not be used to go on.
  auto d = r.enter();
  if (!d) return Err{d.error()};
  r.eat();
  std::vector<std::string> out;
  // Declared outside the loop because `next_element` needs to tell the first element, which has no
  // comma before it, from the later ones.
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return Err{more.error()};
    if (!*more) break;
    // The plain reader has no null step, so a null inside the list fails the whole list.
    auto s = json_string(r);
    if (!s) return Err{s.error()};
    out.push_back(std::move(*s));
  }
  // The loop ends with the closing bracket still unread; it is eaten here, before the level is
  // left.
  r.eat();
  r.leave();
  return R(std::move(out));
}

Result<std::optional<std::vector<nlohmann::json>>> json_opt_value_list(JsonReader& r) {
  using R = std::optional<std::vector<nlohmann::json>>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return R{};
  if (r.peek() != '[') return r.invalid_type("a sequence");
  auto d = r.enter();
  if (!d) return Err{d.error()};
  r.eat();
  std::vector<nlohmann::json> out;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return Err{more.error()};
    if (!*more) break;
    // Accepts any JSON value, so a nested list or a null becomes an element as it stands.
    auto v = r.parse_value();
    if (!v) return Err{v.error()};
    out.push_back(std::move(*v));
  }
  r.eat();
  r.leave();
  return R(std::move(out));
}

Result<std::optional<std::unordered_map<std::string, float>>> json_opt_f32_map(JsonReader& r) {
  using R = std::optional<std::unordered_map<std::string, float>>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return R{};
  if (r.peek() != '{') return r.invalid_type("a map");
  auto d = r.enter();
  if (!d) return Err{d.error()};
  r.eat();
  std::unordered_map<std::string, float> out;
  bool first = true;
  // One buffer serves all rounds and is overwritten by the next `next_key`; the map keeps its own
  // copy of the key.
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return Err{more.error()};
    if (!*more) break;
    // The colon must be taken between key and number, since `json_f32` would refuse it as a wrong
    // type.
    auto colon = r.object_colon();
    if (!colon) return Err{colon.error()};
    auto f = json_f32(r);
    if (!f) return Err{f.error()};
    // The last of two equal keys wins, but the earlier value must still be a number, as it was
    // read before being replaced.
    out.insert_or_assign(key, *f);
  }
  r.eat();
  r.leave();
  return R(std::move(out));
}

}  // namespace velmora

/*
 * Converts one in-memory JSON value into an optional field value by looking at its stored type.
 * Null gives absent, a value of the wanted kind is taken out, and anything else becomes an error
 * text naming what was found and what was expected. Strings and lists are moved out rather than
 * copied, so a value passed in must not be read again afterwards. The list and map readers stop at
 * the first bad element and return nothing of what they had gathered.
 */
#include "engine/protocol/value_readers.hpp"

#include <limits>

#include "engine/protocol/json_reader.hpp"

namespace velmora {

namespace {

using T = nlohmann::json::value_t;

// Describes `v` as it is now, so it has to be called before the content is moved out.
Err type_error(const nlohmann::json& v, std::string_view expected) {
  return err(invalid_type_text(describe_value(v), expected));
}

// The library stores integers either as unsigned or as signed, and a signed one may still be
// non-negative, so both are accepted. For `u8`, a signed 7 gives 7, 300 and -1 are an invalid
// value, and 7.0 is an invalid type because it is stored as a float.
template <class U>
Result<std::optional<U>> value_opt_unsigned(nlohmann::json&& v, std::string_view word) {
  constexpr std::uint64_t max = std::numeric_limits<U>::max();
  switch (v.type()) {
    case T::null: return std::optional<U>{};
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > max) return err(invalid_value_text(describe_value(v), word));
      return std::optional<U>(static_cast<U>(u));
    }
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      // The sign is tested first because the cast turns -1 into 2^64-1, which would pass the limit
      // check for `u64`.
      if (i < 0 || static_cast<std::uint64_t>(i) > max) return err(invalid_value_text(describe_value(v), word));
      return std::optional<U>(static_cast<U>(i));
    }
    default: return type_error(v, word);
  }
}

}  // namespace

// Dispatches on the stored type, so integers are cast from their full 64 bits and do not pass
// through a double, which would round them twice. Booleans and null fall to the default and are
// refused.
Result<float> value_to_f32(const nlohmann::json& v) {
  switch (v.type()) {
    case T::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
    case T::number_integer: return static_cast<float>(v.get<std::int64_t>());
    case T::number_float: return narrow_to_f32(v.get<double>());
    default: return type_error(v, "f32");
  }
}

Result<std::optional<float>> value_opt_f32(nlohmann::json&& v) {
  if (v.is_null()) return std::optional<float>{};
  auto f = value_to_f32(v);
  if (!f) return Err{f.error()};
  return std::optional<float>(*f);
}

Result<std::string> value_to_string(nlohmann::json&& v) {
  if (!v.is_string()) return type_error(v, "a string");
  // `get_ref` reaches the string inside the value, so its buffer is taken over without a copy.
  return std::move(v.get_ref<std::string&>());
}

Result<std::optional<std::string>> value_opt_string(nlohmann::json&& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return type_error(v, "a string");
  return std::optional<std::string>(std::move(v.get_ref<std::string&>()));
}

Result<std::optional<bool>> value_opt_bool(nlohmann::json&& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return type_error(v, "a boolean");
  return std::optional<bool>(v.get<bool>());
}

Result<std::optional<std::uint8_t>> value_opt_u8(nlohmann::json&& v) {
  return value_opt_unsigned<std::uint8_t>(std::move(v), "u8");
}
Result<std::optional<std::uint16_t>> value_opt_u16(nlohmann::json&& v) {
  return value_opt_unsigned<std::uint16_t>(std::move(v), "u16");
}
Result<std::optional<std::uint32_t>> value_opt_u32(nlohmann::json&& v) {
  return value_opt_unsigned<std::uint32_t>(std::move(v), "u32");
}
Result<std::optional<std::uint64_t>> value_opt_u64(nlohmann::json&& v) {
  return value_opt_unsigned<std::uint64_t>(std::move(v), "u64");
}
Result<std::optional<std::size_t>> value_opt_usize(nlohmann::json&& v) {
  return value_opt_unsigned<std::size_t>(std::move(v), "usize");
}

Result<std::optional<std::vector<std::string>>> value_opt_string_list(nlohmann::json&& v) {
  using R = std::optional<std::vector<std::string>>;
  if (v.is_null()) return R{};
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<std::string> out;
  auto& arr = v.get_ref<nlohmann::json::array_t&>();
  out.reserve(arr.size());
  for (auto& e : arr) {
    // A null element is refused like any other non-string. Strings before it have already been
    // moved out by then, so after a failure the input is partly emptied.
    if (!e.is_string()) return type_error(e, "a string");
    out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return R(std::move(out));
}

Result<std::optional<std::vector<nlohmann::json>>> value_opt_value_list(nlohmann::json&& v) {
  using R = std::optional<std::vector<nlohmann::json>>;
  if (v.is_null()) return R{};
  if (!v.is_array()) return type_error(v, "a sequence");
  // `array_t` is itself a vector of JSON values, so the whole array moves at once and its elements
  // are not examined.
  return R(std::move(v.get_ref<nlohmann::json::array_t&>()));
}

Result<std::optional<std::unordered_map<std::string, float>>> value_opt_f32_map(nlohmann::json&& v) {
  using R = std::optional<std::unordered_map<std::string, float>>;
  if (v.is_null()) return R{};
  if (!v.is_object()) return type_error(v, "a map");
  std::unordered_map<std::string, float> out;
  auto& obj = v.get_ref<nlohmann::json::object_t&>();
  out.reserve(obj.size());
  // The library's default object is an ordered map with unique keys. Members therefore come in
  // ascending key order, and with several bad ones the error is that of the smallest key.
  for (auto& [key, member] : obj) {
    auto f = value_to_f32(member);
    if (!f) return Err{f.error()};
    out.insert_or_assign(key, *f);
  }
  return R(std::move(out));
}

}  // namespace velmora

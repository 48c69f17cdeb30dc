/*
 * Fills a command from a JSON value already in memory, moving strings and lists out of it. The
 * object form finds each field by key and the array form by position; both then go through one
 * switch that picks the converter for the field's kind. The first failure ends the read and its
 * error is returned in place of a command.
 */
#include "engine/protocol/command_reader.hpp"

#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/value_readers.hpp"

namespace velmora {

namespace {

// One reader per field kind, named after the kind.
inline auto value_read_req_text(nlohmann::json&& v) { return value_to_string(std::move(v)); }
inline auto value_read_text(nlohmann::json&& v) { return value_opt_string(std::move(v)); }
inline auto value_read_flag(nlohmann::json&& v) { return value_opt_bool(std::move(v)); }
inline auto value_read_f32(nlohmann::json&& v) { return value_opt_f32(std::move(v)); }
inline auto value_read_u8(nlohmann::json&& v) { return value_opt_u8(std::move(v)); }
inline auto value_read_u16(nlohmann::json&& v) { return value_opt_u16(std::move(v)); }
inline auto value_read_u32(nlohmann::json&& v) { return value_opt_u32(std::move(v)); }
inline auto value_read_u64(nlohmann::json&& v) { return value_opt_u64(std::move(v)); }
inline auto value_read_usize(nlohmann::json&& v) { return value_opt_usize(std::move(v)); }
inline auto value_read_text_list(nlohmann::json&& v) { return value_opt_string_list(std::move(v)); }
inline auto value_read_value_list(nlohmann::json&& v) { return value_opt_value_list(std::move(v)); }
inline auto value_read_f32_map(nlohmann::json&& v) { return value_opt_f32_map(std::move(v)); }

// The member is assigned on success alone; a failed conversion leaves it as it was.
template <class M, class R>
Result<void> store(M& member, R&& result) {
  if (!result) return Err{result.error()};
  member = std::move(*result);
  return {};
}

}  // namespace

Result<void> command_field_from_value(Command& c, std::size_t field, nlohmann::json&& v) {
  switch (field) {
#define VELMORA_X(key, kind) \
  case static_cast<std::size_t>(CommandField::key): return store(c.key, value_read_##kind(std::move(v)));
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
    default: return {};
  }
}

Result<Command> command_from_value_map(nlohmann::json::object_t&& object) {
  // Filled in place: the record is large, so it is not moved once full.
  Result<Command> out{Command{}};
  Command& c = out.value();
  bool have_action = false;
  // The map is sorted and its keys are unique, so with both "pan" and "volume" unreadable the
  // error is the one for "pan", wherever they stood in the source.
  for (auto& [key, member] : object) {
    const std::size_t field = command_field_from_key(key);
    if (field == kNoCommandField) continue;
    auto r = command_field_from_value(c, field, std::move(member));
    if (!r) return Err{r.error()};
    if (field == 0) have_action = true;
  }
  // Checked last, so an unreadable member is reported ahead of a missing action.
  if (!have_action) return err(missing_field_text("action"));
  return out;
}

Result<Command> command_from_value_array(nlohmann::json::array_t& elements) {
  if (elements.empty()) return err(invalid_length_text(0, "struct Command with 178 elements"));
  Result<Command> out{Command{}};
  Command& c = out.value();
  // With 200 elements the first 178 are read; with 3, the fields from number 3 on stay absent.
  const std::size_t n = std::min(elements.size(), kCommandFieldCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = command_field_from_value(c, i, std::move(elements[i]));
    if (!r) return Err{r.error()};
  }
  return out;
}

Result<Command> command_from_value(nlohmann::json&& value) {
  if (value.is_object()) return command_from_value_map(std::move(value.get_ref<nlohmann::json::object_t&>()));
  if (value.is_array()) {
    auto& elements = value.get_ref<nlohmann::json::array_t&>();
    auto c = command_from_value_array(elements);
    if (!c) return c;
    // Elements were moved from but not removed, so the size still counts them all. A bad element
    // among the first 178 is reported before the surplus.
    if (elements.size() > kCommandFieldCount) {
      return err(invalid_length_text(elements.size(), "fewer elements in array"));
    }
    return c;
  }
  return err(invalid_type_text(describe_value(value), "struct Command"));
}

// Works on a deep copy, which leaves the caller's value intact. The temporary selects the rvalue
// overload, so this does not call itself.
Result<Command> command_from_value(const nlohmann::json& value) { return command_from_value(nlohmann::json(value)); }

}  // namespace velmora

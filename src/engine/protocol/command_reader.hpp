#pragma once
// Reading a `Command` from an in-memory JSON value: an object by key (keys
// that name no field are skipped), an array by position. The value is taken
// over. Errors carry no position.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/protocol/command.hpp"

namespace velmora {

Result<Command> command_from_value(nlohmann::json&& value);
Result<Command> command_from_value(const nlohmann::json& value);

// Field number `field` (0..177; any other number reads nothing) from one
// member value, as the object form reads it.
Result<void> command_field_from_value(Command& c, std::size_t field, nlohmann::json&& value);

// The object form: members in ascending key order; missing `action` fails.
Result<Command> command_from_value_map(nlohmann::json::object_t&& object);

// The array form: element i fills field i; at most 178 elements are taken and
// the rest is left to the caller (`command_from_value` refuses a surplus).
Result<Command> command_from_value_array(nlohmann::json::array_t& elements);

}  // namespace velmora

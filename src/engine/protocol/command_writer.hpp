#pragma once
// Writing a `Command` as a pretty JSON object: all 178 fields in field order,
// each on its own line, absent fields (and non-finite floats) as null.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/protocol/command.hpp"

namespace velmora {

// A pretty-printing JSON writer owned by the caller.
struct JsonPrettyWriter {
  std::string out;
  std::string indent = "  ";
  std::size_t depth = 0;   // open containers
  bool has_value = false;  // a member was written into the innermost one

  void write_indent(std::size_t levels);
};

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other bytes
// below 0x20 as \u00xx; everything else (UTF-8, '/') copied unchanged.
void write_json_string(std::string& out, std::string_view text);

// Any JSON value, pretty, at the writer's current depth; object members in
// ascending key order, numbers in the 64-bit layout.
void write_json_value(JsonPrettyWriter& w, const nlohmann::json& value);

// Appends the object; returns with the writer at the depth it found and the
// has-value mark set.
void serialize_command(const Command& command, JsonPrettyWriter& w);

}  // namespace velmora

/*
 * Turns request text into JSON, and JSON into a command with its text fields filled in.
 */
#include "engine/command/command.hpp"
#include "engine/command/json_reader.hpp"

namespace velmora {

Result<nlohmann::json> parse_json(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return err("syntax error at line 1 column 1");
  return v;
}

Result<Command> command_from_value(const nlohmann::json& v) {
  if (!v.is_object() || !v.contains("action")) return err("missing field `action`");
  Command c;
  c.action = v["action"].get<std::string>();
  // A value of another type leaves the field unset, like an absent key.
  auto s = [&](const char* k, std::optional<std::string>& o) { if (v.contains(k) && v[k].is_string()) o = v[k].get<std::string>(); };
  s("name", c.name); s("file", c.file); s("priority", c.priority);
  return c;
}

}  // namespace velmora

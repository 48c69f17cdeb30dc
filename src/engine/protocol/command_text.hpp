#pragma once
// Reading a `Command` straight from JSON text, in the same pass as the
// document around it (the `params` of a bus effect template). Unlike the
// request road, a key given twice is "duplicate field `{}`", members are read
// in document order, no range rewriting happens, and every error carries the
// position suffix.
#include <string_view>

#include "base/result.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

// At the start of a value (white space first): '{' by key, '[' by position,
// anything else "invalid type: {}, expected struct Command". The reader ends
// just behind the closing brace or bracket.
Result<Command> command_from_json_text(JsonReader& r);

// Just behind '{': members up to the closing '}', which is left unread.
Result<Command> command_from_json_map(JsonReader& r);

// Just behind '[': at most 178 elements; the closing ']' is left unread.
Result<Command> command_from_json_array(JsonReader& r);

// A whole text holding one command (only white space may follow it).
Result<Command> command_from_text(std::string_view text);

}  // namespace velmora

#pragma once
// Reading a request line into a `Command` in one pass over its text. The
// result, every error text and every error position are those of the value
// road (`parse_json`, then `expand_range_values`, then `command_from_value`):
// syntax errors anywhere in the line come first and carry their position;
// a key given twice keeps its last value; members are read in ascending key
// order and the first field that fails gives the (position-free) error;
// texts become numbers and ranges are drawn, in ascending key order, from
// the same generator. Only what range rewriting needs (a text that may
// become a number, a nested list or object) is held as an in-memory value
// on the way; a request given as an array or as anything but an object
// takes the value road itself.
#include <string_view>

#include "base/result.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/range_values.hpp"

namespace velmora {

Result<Command> command_from_request_text(std::string_view text, RangeRng& rng);

// With the calling thread's generator.
Result<Command> command_from_request_text(std::string_view text);

// The value road, kept for requests that are not objects and as the
// reference the one-pass road is tested against.
Result<Command> command_from_request_value_road(std::string_view text, RangeRng& rng);

}  // namespace velmora

/*
 * Settles a command's optional load fields into plain values, so an absent field gives the
 * engine's time-out, no priority or no streaming.
 */
#include "engine/protocol/load_options.hpp"

#include <algorithm>
#include <cctype>

#include "base/duration.hpp"
#include "base/text.hpp"

namespace velmora {

bool is_priority_text(std::string_view t) { return t == "1" || ascii_iequals(t, "pri") || ascii_iequals(t, "high"); }

LoadOptions command_load_options(std::chrono::nanoseconds engine_timeout, const Command& cmd) {
  LoadOptions o;
  o.timeout =
      cmd.load_timeout_ms ? millis_to_duration(static_cast<std::uint64_t>(*cmd.load_timeout_ms)) : engine_timeout;
  // An unrecognised text, such as "0", means no priority, not an error.
  o.priority = cmd.priority && is_priority_text(*cmd.priority);
  o.stream = cmd.stream.value_or(false);
  return o;
}

}  // namespace velmora

#pragma once
// The action table and the dispatcher: an action name selects exactly one
// row; the row draws the handler's arguments from the Command.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "engine/protocol/command.hpp"
#include "engine/protocol/load_options.hpp"
#include "engine/app/engine.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

// Everything a row may hand on to its handler.
struct DispatchArgs {
  Command& cmd;
  const EngineHandle& engine;
  const LoadOptions& load;
  const std::optional<CommandOrigin>& origin;
  RequestContext& ctx;
};

using ActionRow = asio::awaitable<std::string> (*)(DispatchArgs&);

struct ActionEntry {
  std::string_view name;
  ActionRow row;  // null until the action's handler exists
};

inline constexpr std::size_t kActionCount = 143;

// The whole table, sorted by name.
const ActionEntry* action_table();
// The entry for an exact, case-sensitive name, or null.
const ActionEntry* find_action(std::string_view name);

asio::awaitable<std::string> dispatch_command(Command cmd, std::optional<CommandOrigin> origin,
                                              EngineHandle engine, RequestContext& ctx);

}  // namespace velmora

#pragma once
// The dispatcher: the action name selects its registered row
// (action_registry.hpp), the registry's rules run once, then the row.
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/app/action_registry.hpp"
#include "engine/app/engine.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

// "Error: unknown action '{action}'" for a name no feature has registered.
// Everything is the caller's and outlives the awaited call (see
// handle_command); the row may take the command's fields.
asio::awaitable<std::string> dispatch_command(Command& cmd, const std::optional<CommandOrigin>& origin,
                                              const EngineHandle& engine, RequestContext& ctx);

struct RegisteredAction;
// The same for the registered `action` of cmd.action when its row answers
// at once (`run_now`): the same rules, then the row, without a coroutine.
std::string dispatch_command_now(const RegisteredAction& action, Command& cmd,
                                 const std::optional<CommandOrigin>& origin, const EngineHandle& engine,
                                 RequestContext& ctx);

}  // namespace velmora

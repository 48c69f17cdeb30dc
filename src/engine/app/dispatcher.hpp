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
asio::awaitable<std::string> dispatch_command(Command cmd, std::optional<CommandOrigin> origin, EngineHandle engine,
                                              RequestContext& ctx);

}  // namespace velmora

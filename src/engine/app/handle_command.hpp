#pragma once
// The one entry through which every Command runs, whoever issues it.
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/app/engine.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

YtdlpOverrides ytdlp_overrides_from_command(const Command& cmd);

// `outer` is the context of the command that runs this one (a default
// context for a request from a socket). The inner command gets depth
// outer.depth + 1 and its own overrides, derived from its own fields alone.
// The command is handed on by reference, not moved again: it, the origin
// and the engine handle belong to the caller and must outlive the awaited
// call (every caller awaits it at once), and the handler may take the
// command's fields.
asio::awaitable<std::string> handle_command(Command& cmd, const std::optional<CommandOrigin>& origin,
                                            const EngineHandle& engine, const RequestContext& outer);

// handle_command, called without a coroutine, for a command whose action's
// row answers at once on the calling thread: its reply. None, with nothing
// of the command done yet, for every other command: it then goes through
// handle_command.
std::optional<std::string> handle_command_now(Command& cmd, const std::optional<CommandOrigin>& origin,
                                              const EngineHandle& engine, const RequestContext& outer);

}  // namespace velmora

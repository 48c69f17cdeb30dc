#pragma once
// Stored commands: command files (a JSON array of commands, one command, or
// one JSON command per line with '#' comments), running them through
// handle_command, and scripts with weighted random choices.
#include <functional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/app/engine.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/range_values.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

// Reads and parses a whole command file (path used as given). Every entry
// passes the range rewriting before it is read as a `Command`.
Result<std::vector<Command>> read_command_file(const std::string& path, RangeRng& rng);
Result<std::vector<Command>> read_command_file(const std::string& path);

// Runs one command and gives its reply.
using CommandRunner = std::function<asio::awaitable<std::string>(Command)>;

// Reads the file, then runs its commands one after another, each awaited
// before the next; gives their replies in order, or the read error (then no
// command runs). Error replies do not stop the file.
asio::awaitable<Result<std::vector<std::string>>> run_command_file(std::string path, CommandRunner run);
// The same through handle_command, each command nested one level below `outer`.
asio::awaitable<Result<std::vector<std::string>>> run_command_file(std::string path, EngineHandle engine,
                                                                   RequestContext outer);

// Expands a script value into the commands it stands for, making its random
// choices with `rng`. No range rewriting is applied.
Result<std::vector<Command>> expand_script(nlohmann::json script, RangeRng& rng);
Result<std::vector<Command>> expand_script(nlohmann::json script);

}  // namespace velmora

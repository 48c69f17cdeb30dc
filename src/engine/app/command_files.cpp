/*
 * Runs the commands of a stored file one at a time and collects their replies in order. The file
 * is parsed in full before the first command starts. The two forms differ in what runs a command:
 * the caller's function, or handle_command with the engine and the outer request.
 */
#include "engine/app/command_files.hpp"

#include "engine/app/handle_command.hpp"

namespace velmora {

asio::awaitable<Result<std::vector<std::string>>> run_command_file(std::string path, CommandRunner run) {
  auto commands = read_command_file(path);
  if (!commands) co_return Err{commands.error()};
  std::vector<std::string> replies;
  replies.reserve(commands->size());
  for (auto& c : *commands) replies.push_back(co_await run(std::move(c)));
  co_return replies;
}

asio::awaitable<Result<std::vector<std::string>>> run_command_file(std::string path, EngineHandle engine,
                                                                   RequestContext outer) {
  auto commands = read_command_file(path);
  if (!commands) co_return Err{commands.error()};
  std::vector<std::string> replies;
  replies.reserve(commands->size());
  // c stays in the vector held by this coroutine's frame, so it remains alive across the await.
  for (auto& c : *commands) replies.push_back(co_await handle_command(c, std::nullopt, engine, outer));
  co_return replies;
}

}  // namespace velmora

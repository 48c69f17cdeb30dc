#pragma once
// One command through the dispatcher on a private io_context, run to the
// end; the reply text. Header-only, so that only the engine's test programs
// (which link the engine) use it.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "engine/app/dispatcher.hpp"
#include "engine/app/engine.hpp"

namespace velmora::test {

inline std::string dispatch_once(const EngineHandle& engine, Command cmd) {
  asio::io_context io;
  RequestContext ctx;
  std::string reply;
  asio::co_spawn(io, dispatch_command(std::move(cmd), std::nullopt, engine, ctx),
                 [&](std::exception_ptr e, std::string r) {
                   if (e) std::rethrow_exception(e);
                   reply = std::move(r);
                 });
  io.run();
  return reply;
}

}  // namespace velmora::test

#pragma once
// One command through the dispatcher on a private io_context, run to the
// end (the reply text), and an engine to send it to. Header-only, so that
// only the engine's test programs (which link the engine) use it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "engine/app/dispatcher.hpp"
#include "engine/app/engine.hpp"
#include "support/run_sync.hpp"

namespace velmora::test {

// An engine with two load threads, the given load timeout, a 1 KiB decode
// cache and a blocking pool of two threads (for the rows that run there).
inline EngineHandle make_engine(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  auto engine = std::make_shared<Engine>(2, timeout, 1024);
  engine->services.blocking_pool = std::make_shared<BlockingPool>(2);
  return engine;
}

inline std::string dispatch_once(const EngineHandle& engine, Command cmd) {
  RequestContext ctx;
  return run_sync(dispatch_command(cmd, std::nullopt, engine, ctx));
}

}  // namespace velmora::test
